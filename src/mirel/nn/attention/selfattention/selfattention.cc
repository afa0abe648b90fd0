/*
 * One attention head: Query projects the queries, and Key and Value project the inputs unless a
 * cross-attention cache already holds them; ScaledDotProductAttention then runs with the head's
 * scale and mask setting. The keys and values actually used are returned as the next cache, so
 * repeated self-attention calls grow it by one block of rows per call, while cross-attention
 * reuses it unchanged.
 */
#include "mirel/nn/attention/selfattention/selfattention.h"

#include "common/strings.h"
#include "mirel/ag/ag.h"
#include "mirel/initializers/initializers.h"
#include "mirel/mat/dense.h"
#include "mirel/nn/attention/attention.h"

namespace mirel::nn::attention::selfattention {

namespace {
const bool kRegistered = (nn::Register<Model>("selfattention.Model"), true);
}  // namespace

Output Model::Forward(const Cache& cache, const std::vector<mat::TensorPtr>& queries,
                      const std::vector<mat::TensorPtr>& xs) const {
  auto projected = Query->Forward(queries);
  mat::TensorPtr keys;
  mat::TensorPtr values;
  // In cross-attention the cached keys and values stay fixed once made, and xs is not read at all.
  if (cache.HasValues() && Config.IsCrossAttention) {
    keys = cache.Keys;
    values = cache.Values;
  } else {
    auto new_keys = Key->Forward(xs);
    auto new_values = Value->Forward(xs);
    if (cache.HasValues()) {
      // New rows go below the cached ones, so row j of the keys stays position j, which the causal
      // mask relies on.
      keys = ag::AppendRows(cache.Keys, new_keys);
      values = ag::AppendRows(cache.Values, new_values);
    } else {
      keys = ag::Stack(new_keys);
      values = ag::Stack(new_values);
    }
  }
  auto attended = ScaledDotProductAttention(projected, keys, values, ScaleFactor, Config.UseCausalMask);
  return Output{std::move(attended.contexts), std::move(attended.probabilities), Cache{keys, values}};
}

common::Status Model::Validate() const {
  if (Query == nullptr || Key == nullptr || Value == nullptr) {
    return common::Error("selfattention: the head lacks a query, key or value projection");
  }
  if (ScaleFactor == nullptr) return common::Error("selfattention: the head has no scale factor");
  // The scale multiplies every score as a scalar, so it must hold exactly one value.
  if (ScaleFactor->Size() != 1) {
    return common::Error(
        common::Sprintf("selfattention: a scale factor of %d values", ScaleFactor->Size()));
  }
  const auto q = Query->W->Shape();
  const auto k = Key->W->Shape();
  const auto v = Value->W->Shape();
  // Rows of W are outputs: queries and keys must have one width for the key-times-query product.
  if (q[0] != k[0]) {
    return common::Error(
        common::Sprintf("selfattention: queries of %d values against keys of %d", q[0], k[0]));
  }
  // Key and Value both project the same xs, so they must read inputs of one width.
  if (k[1] != v[1]) {
    return common::Error(common::Sprintf(
        "selfattention: keys of inputs of %d values, values of inputs of %d", k[1], v[1]));
  }
  return common::OkStatus();
}

void Model::Init(mat::rand::LockedRand& gen) {
  // Only the weights are drawn; the order Query, Key, Value fixes which random draws each one
  // gets.
  for (const auto* layer : {&Query, &Key, &Value}) initializers::XavierUniform((*layer)->W->Matrix, gen, 1);
}

template <mat::float_::Width T>
std::shared_ptr<Model> New(const selfattention::Config& config) {
  auto m = std::make_shared<Model>();
  m->Config = config;
  m->Query = linear::New<T>(config.InputSize, config.QuerySize);
  m->Key = linear::New<T>(config.InputSize, config.KeySize);
  m->Value = linear::New<T>(config.InputSize, config.ValueSize);
  // The scale is stored at the model's element width, e.g. 0.125 as a float for a float head.
  m->ScaleFactor = Buf(mat::Scalar<T>(static_cast<T>(config.ScaleFactor)));
  return m;
}

template std::shared_ptr<Model> New<float>(const Config&);
template std::shared_ptr<Model> New<double>(const Config&);

}  // namespace mirel::nn::attention::selfattention
