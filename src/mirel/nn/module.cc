/*
 * These are the default row forms of StandardModel and the width check that layers of known width
 * share.
 */
#include "mirel/nn/module.h"

#include <typeinfo>

#include "mirel/ag/ag.h"

namespace mirel::nn {

mat::TensorPtr StandardModel::ForwardRows(const mat::TensorPtr& x) const {
  // Each row becomes a column input, and the outputs are stacked back into rows.
  return ag::Stack(Forward(ag::RowViews(x)));
}

common::Result<int> StandardModel::RowWidth(int) const {
  return common::Error("is a " + codec::TypeName(typeid(*this)) +
                       ", not a linear, activation or layer-norm layer");
}

// For example, takes = 4, gives = 2 and in = 4 gives 2.
common::Result<int> RowWidthOf(int takes, int gives, int in) {
  if (takes != in) {
    return common::Error("takes " + std::to_string(takes) + " values, and " + std::to_string(in) +
                         " reach it");
  }
  return gives;
}

}  // namespace mirel::nn
