// Scaled dot-product attention over lists of column vectors.
#pragma once

#include <vector>

#include "mirel/mat/matrix.h"

namespace mirel::nn::attention {

struct Output {
  // One context vector per query (values' width), in query order.
  std::vector<mat::TensorPtr> contexts;
  // One probability vector per query (m x 1, over the key positions), in query order.
  std::vector<mat::TensorPtr> probabilities;
};

// For n queries (column vectors), keys and values of m rows each and a 1 x 1 scale: the scores
// keys·q_i, times the scale, masked when `use_causal_mask` is set and n > 1 (key positions after
// i get negative infinity), turned into probabilities by softmax; the context is valuesᵀ·p_i.
Output ScaledDotProductAttention(const std::vector<mat::TensorPtr>& queries, const mat::TensorPtr& keys,
                                 const mat::TensorPtr& values, const mat::TensorPtr& scale,
                                 bool use_causal_mask);

}  // namespace mirel::nn::attention
