/*
 * Runs several attention heads on the same queries and inputs, concatenates each position's
 * contexts in head order, and merges them with a square linear layer. Forward works on lists of
 * column vectors and hands each head its own cache, returning the heads' new caches in the same
 * order. ForwardRows gives the same self-attention over a row matrix in a few whole-matrix
 * products. Validate checks the shapes that New builds: a square merge, heads that divide its
 * size, and projections from size to size / heads.
 */
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"

#include <cmath>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/ag/ag.h"
#include "mirel/initializers/initializers.h"

namespace mirel::nn::attention::multiheadattention {

namespace {
// Runs the registration during static initialization so model files can name this layer; the bool
// exists only to force the call.
const bool kRegistered = (nn::Register<Model>("multiheadattention.Model"), true);
}  // namespace

Output Model::Forward(const Cache& cache, const std::vector<mat::TensorPtr>& queries,
                      const std::vector<mat::TensorPtr>& xs) const {
  Output out;
  out.probabilities.reserve(Heads.size());
  out.cache.heads.reserve(Heads.size());
  std::vector<std::vector<mat::TensorPtr>> contexts;
  contexts.reserve(Heads.size());
  for (std::size_t h = 0; h < Heads.size(); ++h) {
    // cache.At(h) gives each head an empty cache when the caller has none, so a first call and a
    // cached call take one path.
    auto head = Heads[h]->Forward(cache.At(h), queries, xs);
    contexts.push_back(std::move(head.contexts));
    out.probabilities.push_back(std::move(head.probabilities));
    out.cache.heads.push_back(std::move(head.cache));
  }
  // Concatenate the heads' contexts of each position, then merge.
  std::vector<mat::TensorPtr> concatenated;
  concatenated.reserve(queries.size());
  // With 2 heads of 4 values, position t gets an 8-value column: head 0's context on top, head 1's
  // below, matching the column order of OutputMerge's W.
  for (std::size_t t = 0; t < queries.size(); ++t) {
    std::vector<mat::TensorPtr> parts;
    parts.reserve(contexts.size());
    for (const auto& c : contexts) parts.push_back(c[t]);
    concatenated.push_back(ag::Concat(parts));
  }
  out.outputs = OutputMerge->Forward(concatenated);
  return out;
}

mat::TensorPtr Model::ForwardRows(const mat::TensorPtr& xs) const {
  std::vector<mat::TensorPtr> contexts;
  contexts.reserve(Heads.size());
  for (const auto& head : Heads) {
    // The row form has no mask, so a head that needs one stops the program rather than attending
    // to later positions.
    if (head->Config.UseCausalMask) common::Panic("multiheadattention: row form without causal mask only");
    auto queries = head->Query->ForwardRows(xs);
    auto keys = head->Key->ForwardRows(xs);
    auto values = head->Value->ForwardRows(xs);
    // scores[i][j] = query i · key j; each row is one query's distribution over the keys.
    auto scores = ag::ProdScalar(ag::RowAffine(nullptr, keys, queries), head->ScaleFactor);
    auto probabilities = ag::RowSoftmax(scores);
    // context[i] = sum_j probabilities[i][j] value[j].
    contexts.push_back(ag::RowAffine(nullptr, ag::T(values), probabilities));
  }
  // The heads' contexts sit side by side as columns, in head order, the row counterpart of the
  // per-position concatenation in Forward.
  return OutputMerge->ForwardRows(ag::ConcatCols(contexts));
}

common::Status Model::Validate() const {
  if (OutputMerge == nullptr) {
    return common::Error("multiheadattention: the layer has no output merge");
  }
  if (Heads.empty()) return common::Error("multiheadattention: the layer has no heads");
  const auto merge = OutputMerge->W->Shape();
  // W is out x in, so the size is the number of outputs; Size() reads the same entry.
  const int size = merge[0];
  if (merge[1] != size) {
    return common::Error(common::Sprintf(
        "multiheadattention: the output merge maps %d values to %d; both must be the size",
        merge[1], size));
  }
  const std::size_t heads = Heads.size();
  // Size 512 with 8 heads gives heads of 64; with 6 heads 512 % 6 is 2, so the layer fails to
  // load.
  if (static_cast<std::size_t>(size) % heads != 0) {
    return common::Error(
        common::Sprintf("multiheadattention: %zu heads do not divide the size %d", heads, size));
  }
  const int head_size = static_cast<int>(static_cast<std::size_t>(size) / heads);
  for (std::size_t h = 0; h < heads; ++h) {
    const auto& head = Heads[h];
    if (head == nullptr) {
      return common::Error(common::Sprintf("multiheadattention: head %zu is missing", h));
    }
    for (const auto& [name, layer] :
         {std::pair{"query", head->Query.get()}, std::pair{"key", head->Key.get()},
          std::pair{"value", head->Value.get()}}) {
      const auto w = layer->W->Shape();
      // Each projection must take the full input (w[1] == size) and give its share of it (w[0] ==
      // head_size).
      if (w[1] != size || w[0] != head_size) {
        return common::Error(common::Sprintf(
            "multiheadattention: the %s projection of head %zu maps %d values to %d; size %d in "
            "%zu heads takes %d to %d",
            name, h, w[1], w[0], size, heads, size, head_size));
      }
    }
  }
  return common::OkStatus();
}

void Model::Init(mat::rand::LockedRand& gen) {
  initializers::XavierUniform(OutputMerge->W->Matrix, gen, 1);
  for (const auto& head : Heads) head->Init(gen);
}

template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, int heads, bool use_causal_mask, bool is_cross_attention) {
  auto m = std::make_shared<Model>();
  // Integer division, unchecked here: size 10 with 3 heads gives heads of 3 values, a layer that
  // Validate rejects.
  const int head_size = size / heads;
  selfattention::Config config;
  config.InputSize = size;
  config.QuerySize = head_size;
  config.KeySize = head_size;
  config.ValueSize = head_size;
  // A head size of 64 gives a scale of 0.125.
  config.ScaleFactor = 1.0 / std::sqrt(static_cast<double>(head_size));
  config.UseCausalMask = use_causal_mask;
  config.IsCrossAttention = is_cross_attention;
  m->Heads.reserve(static_cast<std::size_t>(heads));
  for (int h = 0; h < heads; ++h) m->Heads.push_back(selfattention::New<T>(config));
  m->OutputMerge = linear::New<T>(size, size);
  return m;
}

// Only float and double are instantiated, so other element widths fail to link.
template std::shared_ptr<Model> New<float>(int, int, bool, bool);
template std::shared_ptr<Model> New<double>(int, int, bool, bool);

}  // namespace mirel::nn::attention::multiheadattention
