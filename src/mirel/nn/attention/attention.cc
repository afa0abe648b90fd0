/*
 * Computes attention for a list of query column vectors against one shared key matrix and value
 * matrix. Each query's scores are one key-times-query product, scaled, masked when asked, and
 * turned into probabilities by softmax; those probabilities then weight the value rows into that
 * query's context. The causal mask is built per query as a new constant of the keys' element
 * width.
 */
#include "mirel/nn/attention/attention.h"

#include <limits>

#include "mirel/ag/ag.h"

namespace mirel::nn::attention {

namespace {

// 0 at key positions 0..i, negative infinity after, as a new m x 1 matrix of the keys' width.
mat::TensorPtr MakeCausalMask(const mat::Matrix& keys, int i, int m) {
  std::vector<double> mask(static_cast<std::size_t>(m), 0.0);
  // For i = 1 and m = 4 the mask is {0, 0, -inf, -inf}, so after softmax key positions 2 and 3 get
  // zero weight.
  for (int j = i + 1; j < m; ++j) mask[static_cast<std::size_t>(j)] = -std::numeric_limits<double>::infinity();
  return keys.NewMatrix({mat::WithBacking(std::move(mask))});
}

}  // namespace

Output ScaledDotProductAttention(const std::vector<mat::TensorPtr>& queries, const mat::TensorPtr& keys,
                                 const mat::TensorPtr& values, const mat::TensorPtr& scale,
                                 bool use_causal_mask) {
  const std::size_t n = queries.size();
  std::vector<mat::TensorPtr> scores;
  scores.reserve(n);
  for (const auto& q : queries) scores.push_back(ag::Mul(keys, q));

  Output out;
  out.probabilities.reserve(n);
  // With one query, index 0 would hide every key after the first (the cached ones during
  // step-by-step decoding), so a single query sees all keys.
  const bool masked = use_causal_mask && n > 1;
  std::shared_ptr<mat::Matrix> key_matrix;
  int m = 0;
  if (masked) {
    // The mask takes its length and its element width from the key matrix, which is read once here
    // rather than once per query.
    key_matrix = std::static_pointer_cast<mat::Matrix>(keys->Value());
    m = key_matrix->Rows();
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto z = ag::ProdScalar(scores[i], scale);
    if (masked) z = ag::Add(z, MakeCausalMask(*key_matrix, static_cast<int>(i), m));
    out.probabilities.push_back(ag::Softmax(z));
  }
  out.contexts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.contexts.push_back(ag::MulT(values, out.probabilities[i]));
  return out;
}

}  // namespace mirel::nn::attention
