#include "mirel/nn/module.h"

#include "mirel/ag/ag.h"

namespace mirel::nn {

mat::TensorPtr StandardModel::ForwardRows(const mat::TensorPtr& x) const {
  const int n = x->Value()->Shape()[0];
  std::vector<mat::TensorPtr> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(ag::RowView(x, i));
  return ag::Stack(Forward(rows));
}

}  // namespace mirel::nn
