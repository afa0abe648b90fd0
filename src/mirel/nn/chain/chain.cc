/*
 * Walks a list of layers from first to last, keeping the width of the values that reach each one,
 * and returns the width that leaves the last; it stops at the first layer that is missing, of a
 * type it does not know, or that takes a different width.
 */
#include "mirel/nn/chain/chain.h"

#include <typeinfo>

#include "common/strings.h"
#include "mirel/nn/activation/activation.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"

namespace mirel::nn::chain {

common::Result<int> Width(const ModuleList<StandardModel>& layers, int in) {
  int width = in;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const StandardModel* layer = layers[i].get();
    if (layer == nullptr) return common::Error(common::Sprintf("layer %zu is missing", i));
    int takes = 0;
    int gives = 0;
    if (const auto* l = dynamic_cast<const linear::Model*>(layer)) {
      takes = l->W->Shape()[1];
      gives = l->W->Shape()[0];
    } else if (const auto* n = dynamic_cast<const normalization::layernorm::Model*>(layer)) {
      // A layer normalization's size is the length of its W.
      takes = gives = n->W->Shape()[0];
    } else if (dynamic_cast<const activation::Model*>(layer) != nullptr) {
      takes = gives = width;
    } else {
      return common::Error(
          common::Sprintf("layer %zu is a %s, not a linear, activation or layer-norm layer", i,
                          codec::TypeName(typeid(*layer)).c_str()));
    }
    // Inputs of 10 through an 8 x 10 linear give 8; a following 4 x 6 linear fails with "takes 6
    // values, and 8 reach it".
    if (takes != width) {
      return common::Error(
          common::Sprintf("layer %zu takes %d values, and %d reach it", i, takes, width));
    }
    width = gives;
  }
  return width;
}

}  // namespace mirel::nn::chain
