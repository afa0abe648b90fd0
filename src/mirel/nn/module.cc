#include "mirel/nn/module.h"

#include <typeinfo>

#include "mirel/ag/ag.h"

namespace mirel::nn {

mat::TensorPtr StandardModel::ForwardRows(const mat::TensorPtr& x) const {
  const int n = x->Value()->Shape()[0];
  std::vector<mat::TensorPtr> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(ag::RowView(x, i));
  return ag::Stack(Forward(rows));
}

common::Result<int> StandardModel::RowWidth(int) const {
  return common::Error("is a " + codec::TypeName(typeid(*this)) +
                       ", not a linear, activation or layer-norm layer");
}

common::Result<int> RowWidthOf(int takes, int gives, int in) {
  if (takes != in) {
    return common::Error("takes " + std::to_string(takes) + " values, and " + std::to_string(in) +
                         " reach it");
  }
  return gives;
}

}  // namespace mirel::nn
