/*
 * Builds and runs an encoder-decoder transformer: token and position embeddings, encoder and
 * decoder layers made of attention, cross-attention and feed-forward blocks, heads for generation
 * and classification, checks on loaded records, and constructors. Ids go through Embeddings (token
 * table plus positions), then the encoder layers, giving the states that every decoder layer
 * attends to; the decoder keeps one key/value cache per layer, so a step feeds only the newest
 * token. DecodingFunc encodes once and returns a step closure, and DecodingSession::Next reorders
 * the caches by beam before each step and hands back the score columns that beam search ranks. The
 * token table is one object shared by the encoder's and the decoder's embeddings, and score
 * columns are shared by every step of one session.
 */
#include "draventa/pkg/models/bart/bart.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/ag/ag.h"
#include "mirel/ag/scheduler.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/kernels.h"

namespace draventa::models::bart {
namespace {

namespace nn = mirel::nn;
namespace ag = mirel::ag;
namespace mat = mirel::mat;
using nn::activation::Activation;

// Registers each type under its name when the program starts, so a model can be built by name. The
// forms that take two types pair each pre- or post-norm block with the residual type of its kind.
const bool kRegistered = [] {
  nn::Register<Model>("bart.Model");
  nn::Register<ModelForConditionalGeneration>("bart.ModelForConditionalGeneration");
  nn::Register<ModelForSequenceClassification>("bart.ModelForSequenceClassification");
  nn::Register<Classifier>("bart.Classifier");
  nn::Register<CrossAttentionBlock>("bart.CrossAttentionBlock");
  nn::Register<PostNormCrossAttentionBlock, ResidualNormCrossAttention>(
      "bart.PostNormCrossAttentionBlock");
  nn::Register<PreNormCrossAttentionBlock, ResidualNormCrossAttention>(
      "bart.PreNormCrossAttentionBlock");
  nn::Register<Decoder>("bart.Decoder");
  nn::Register<DecoderLayer>("bart.DecoderLayer");
  nn::Register<Encoder>("bart.Encoder");
  nn::Register<EncoderLayer>("bart.EncoderLayer");
  nn::Register<FeedForwardBlock>("bart.FeedForwardBlock");
  nn::Register<PostNormFeedForwardBlock, ResidualNormFeedForward>("bart.PostNormFeedForwardBlock");
  nn::Register<PreNormFeedForwardBlock, ResidualNormFeedForward>("bart.PreNormFeedForwardBlock");
  nn::Register<PositionalEncoder>("bart.PositionalEncoder");
  nn::Register<SelfAttentionBlock>("bart.SelfAttentionBlock");
  nn::Register<PostNormSelfAttentionBlock, ResidualNormSelfAttention>(
      "bart.PostNormSelfAttentionBlock");
  nn::Register<PreNormSelfAttentionBlock, ResidualNormSelfAttention>(
      "bart.PreNormSelfAttentionBlock");
  return true;
}();

// The number of rows of x's value, its first dimension.
int RowCount(const TensorPtr& x) { return x->Value()->Shape()[0]; }

// The value of x, once computed, in place of the node: the next layer then refers to a plain
// matrix, and the nodes that computed x go as soon as nothing else holds them. A pass over many
// layers thus keeps one layer's intermediate values at a time, not those of the whole pass (the
// values are the same; only the graph behind them is dropped).
TensorPtr Settled(const TensorPtr& x) { return x->Value(); }

// The n x m causal mask of n queries after `past` earlier positions: key j is hidden from query
// i (negative infinity) when j > past + i.
template <mat::float_::Width T>
TensorPtr CausalMask(int n, int m, int past) {
  // Row-major n x m, zero wherever a key may be seen, so adding it leaves visible scores unchanged
  // and gives hidden keys zero weight after softmax. Example: n 2, m 5, past 3: query 0 hides key
  // 4 only; query 1 (position 4) hides nothing.
  std::vector<T> v(static_cast<std::size_t>(n) * static_cast<std::size_t>(m), T(0));
  for (int i = 0; i < n; ++i) {
    for (int j = past + i + 1; j < m; ++j) {
      v[static_cast<std::size_t>(i) * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)] =
          -std::numeric_limits<T>::infinity();
    }
  }
  return mat::NewDense<T>(mat::WithShape(n, m), mat::WithBacking(std::move(v)));
}

// Multi-head attention of the query rows q over the input rows xs, with the cache: the keys and
// values of a cross-attention cache are reused; otherwise the new rows are appended to the cached
// ones (a new matrix: the given cache is left as it is). The causal mask applies with more than
// one query. Returns the merged outputs (one row per query) and the new cache.
std::pair<TensorPtr, mha::Cache> AttendRows(const mha::Model& m, const mha::Cache& cache,
                                            const TensorPtr& q, const TensorPtr& xs) {
  // The number of query rows; the causal mask below depends on it.
  const int n = RowCount(q);
  std::vector<TensorPtr> contexts;
  contexts.reserve(m.Heads.size());
  mha::Cache next;
  next.heads.reserve(m.Heads.size());
  for (std::size_t h = 0; h < m.Heads.size(); ++h) {
    const auto& head = *m.Heads[h];
    const auto hc = cache.At(h);
    TensorPtr queries = head.Query->ForwardRows(q);
    TensorPtr keys;
    TensorPtr values;
    int past = 0;
    // Cross attention with a cache reuses its keys and values: the encoder states stay the same
    // for a whole decoding, so those computed at the first step serve every later one, and xs is
    // not read.
    if (hc.HasValues() && head.Config.IsCrossAttention) {
      keys = hc.Keys;
      values = hc.Values;
    } else {
      keys = head.Key->ForwardRows(xs);
      values = head.Value->ForwardRows(xs);
      // Self attention with a cache: the new keys follow the cached ones, so key j stands for
      // position j. Example: 3 cached rows and 2 new give 5 keys and past 3.
      if (hc.HasValues()) {
        past = RowCount(hc.Keys);
        // The new rows are taken one by one as views because AppendRows adds a list of rows to the
        // cached matrix.
        std::vector<TensorPtr> krows, vrows;
        const int added = RowCount(keys);
        for (int i = 0; i < added; ++i) {
          krows.push_back(ag::RowView(keys, i));
          vrows.push_back(ag::RowView(values, i));
        }
        keys = ag::AppendRows(hc.Keys, krows);
        values = ag::AppendRows(hc.Values, vrows);
      }
    }
    // One row per query and one column per key, scaled by the head's factor.
    TensorPtr scores = ag::ProdScalar(ag::RowAffine(nullptr, keys, queries), head.ScaleFactor);
    // With a single query every key is at or before it (keys past + 1, largest index past), so the
    // mask would hide nothing and is skipped.
    if (head.Config.UseCausalMask && n > 1) {
      const int total = RowCount(keys);
      // The mask is built at the width of the head's scale factor, so it matches the scores it is
      // added to.
      scores = ag::Add(scores, head.ScaleFactor->Data().BitSize() == 32
                                   ? CausalMask<float>(n, total, past)
                                   : CausalMask<double>(n, total, past));
    }
    // Each row becomes weights over the keys that sum to one; masked keys get zero.
    TensorPtr probabilities = ag::RowSoftmax(scores);
    // Each query's output is the sum of the value rows weighted by its row of probabilities.
    contexts.push_back(ag::RowAffine(nullptr, ag::T(values), probabilities));
    // The cache holds nodes here; decodeLayers settles them through SettledCache.
    next.heads.push_back({keys, values});
  }
  // The heads' outputs are joined column-wise, one head needs no join, and the output projection
  // maps the result back to the model width.
  return {m.OutputMerge->ForwardRows(contexts.size() == 1 ? contexts[0] : ag::ConcatCols(contexts)),
          std::move(next)};
}

// The keys and values of a layer's caches as values (see Settled): a cache that held nodes would
// keep the graph behind them, and through it every earlier step's caches and states.
LayerCache SettledCache(const LayerCache& c) {
  // A copy of c: first is the self-attention cache, second the cross-attention one. Heads with no
  // keys or values stay empty.
  LayerCache out = c;
  for (mha::Cache* m : {&out.first, &out.second}) {
    for (auto& head : m->heads) {
      if (head.Keys != nullptr) head.Keys = Settled(head.Keys);
      if (head.Values != nullptr) head.Values = Settled(head.Values);
    }
  }
  return out;
}

// Example: length 1025 and limit 1024 give "input sequence too long: 1025 > 1024", carrying
// ErrInputTooLong as its cause so callers can tell this case from other errors.
common::Error TooLong(int length, int limit) {
  return common::Error(
      common::Sprintf("%s: %d > %d", ErrInputTooLong().message().c_str(), length, limit),
      ErrInputTooLong());
}


// Attention of several sequences at once, one query each: row i of q continues caches[i]. The
// projections are one row product each for all sequences; the attention itself is per sequence.
// For cross attention (kv the encoder states, shared by all) the keys and values are computed
// once when a cache lacks them. Returns the merged outputs (one row per sequence) and the caches.
std::pair<TensorPtr, std::vector<mha::Cache>> AttendBatch(const mha::Model& m,
                                                          const std::vector<mha::Cache>& caches,
                                                          const TensorPtr& q, const TensorPtr& cross) {
  // One sequence per cache; q must have as many rows, row i being sequence i's newest token.
  const std::size_t n = caches.size();
  std::vector<std::vector<TensorPtr>> contexts(n);
  std::vector<mha::Cache> next(n);
  // Heads outside, sequences inside: each head's query, key and value projections run once for all
  // rows, and contexts[i] collects the heads' outputs of sequence i in head order.
  for (std::size_t h = 0; h < m.Heads.size(); ++h) {
    const auto& head = *m.Heads[h];
    TensorPtr queries = head.Query->ForwardRows(q);
    TensorPtr keys, values;  // new rows: one per sequence (self), or the encoder's (cross)
    for (std::size_t i = 0; i < n; ++i) {
      const auto hc = caches[i].At(h);
      TensorPtr k, v;
      // A sequence whose cache already holds cross keys uses them; the others share keys and
      // values projected once from the encoder states. At the first step every cache is empty, so
      // there is one projection per head for all sequences.
      if (cross != nullptr) {
        if (hc.HasValues()) {
          k = hc.Keys;
          v = hc.Values;
        } else {
          if (keys == nullptr) {
            keys = head.Key->ForwardRows(cross);
            values = head.Value->ForwardRows(cross);
          }
          k = keys;
          v = values;
        }
      } else {
        // Row i of the one projection of q is sequence i's new key and value.
        if (keys == nullptr) {
          keys = head.Key->ForwardRows(q);
          values = head.Value->ForwardRows(q);
        }
        TensorPtr kr = ag::RowView(keys, static_cast<int>(i));
        TensorPtr vr = ag::RowView(values, static_cast<int>(i));
        // The new row goes after the cached rows, or starts a one-row matrix when there is no
        // cache. No causal mask is needed: the single query is the newest position and sees every
        // key.
        if (hc.HasValues()) {
          k = ag::AppendRows(hc.Keys, {kr});
          v = ag::AppendRows(hc.Values, {vr});
        } else {
          k = ag::Stack({kr});
          v = ag::Stack({vr});
        }
      }
      TensorPtr qi = ag::RowView(queries, static_cast<int>(i));
      // One score per key row of k, scaled, then softmax over them.
      TensorPtr p = ag::Softmax(ag::ProdScalar(ag::Mul(k, qi), head.ScaleFactor));
      // The value rows of v weighted by p: this head's output for sequence i.
      contexts[i].push_back(ag::MulT(v, p));
      // The cache keeps the values only: as nodes, the keys and values would keep the graph that
      // computed them, and through it every earlier step's cache and states.
      next[i].heads.push_back({Settled(k), Settled(v)});
    }
  }
  std::vector<TensorPtr> rows;
  rows.reserve(n);
  // Each sequence's head outputs are joined, the rows stacked in sequence order, and merged in one
  // product for all sequences.
  for (auto& c : contexts) rows.push_back(c.size() == 1 ? c[0] : ag::Concat(c));
  return {m.OutputMerge->ForwardRows(ag::Stack(rows)), std::move(next)};
}

}  // namespace

namespace {

// The batched forms of the blocks (see AttendBatch).
std::pair<TensorPtr, std::vector<mha::Cache>> SelfAttentionBatch(
    const ResidualNormSelfAttention& b, const std::vector<mha::Cache>& caches, const TensorPtr& x) {
  // The same order of norm, attention and residual as the pre- and post-norm blocks' Forward, so a
  // batched step matches the one-sequence path. With the norm first, the normalised rows give both
  // queries and keys, and the residual adds the raw x.
  const SelfAttentionBlock& block = b.Inner();
  if (b.NormFirst()) {
    auto [a, c] = AttendBatch(*block.Attention, caches, block.Norm->ForwardRows(x), nullptr);
    return {ag::Add(x, a), std::move(c)};
  }
  auto [a, c] = AttendBatch(*block.Attention, caches, x, nullptr);
  return {block.Norm->ForwardRows(ag::Add(x, a)), std::move(c)};
}

// Only the query side is normalised; the keys and values come from the encoder states e as they
// are.
std::pair<TensorPtr, std::vector<mha::Cache>> CrossAttentionBatch(
    const ResidualNormCrossAttention& b, const std::vector<mha::Cache>& caches, const TensorPtr& x,
    const TensorPtr& e) {
  const CrossAttentionBlock& block = b.Inner();
  if (b.NormFirst()) {
    auto [a, c] = AttendBatch(*block.Attention, caches, block.Norm->ForwardRows(x), e);
    return {ag::Add(x, a), std::move(c)};
  }
  auto [a, c] = AttendBatch(*block.Attention, caches, x, e);
  return {block.Norm->ForwardRows(ag::Add(x, a)), std::move(c)};
}

}  // namespace

// A single instance built on first use and returned by reference; TooLong wraps it into each of
// its errors.
const common::Error& ErrInputTooLong() {
  static const common::Error err("input sequence too long");
  return err;
}

// ----- Blocks ----------------------------------------------------------------------------------

TensorPtr FeedForwardBlock::FFNRows(const TensorPtr& x) const { return FFN.ForwardRows(x); }

// The normalised rows are both the queries and the source of keys; the residual adds the input
// before normalising.
std::pair<TensorPtr, mha::Cache> PreNormSelfAttentionBlock::Forward(const mha::Cache& cache,
                                                                    const TensorPtr& x) const {
  TensorPtr h = Block->Norm->ForwardRows(x);
  auto [a, c] = AttendRows(*Block->Attention, cache, h, h);
  return {ag::Add(x, a), std::move(c)};
}

// Attention runs on the raw input; the norm applies to the sum with the residual.
std::pair<TensorPtr, mha::Cache> PostNormSelfAttentionBlock::Forward(const mha::Cache& cache,
                                                                     const TensorPtr& x) const {
  auto [a, c] = AttendRows(*Block->Attention, cache, x, x);
  return {Block->Norm->ForwardRows(ag::Add(x, a)), std::move(c)};
}

// Only the queries are normalised; keys and values come from e.
std::pair<TensorPtr, mha::Cache> PreNormCrossAttentionBlock::Forward(const mha::Cache& cache,
                                                                     const TensorPtr& x,
                                                                     const TensorPtr& e) const {
  TensorPtr h = Block->Norm->ForwardRows(x);
  auto [a, c] = AttendRows(*Block->Attention, cache, h, e);
  return {ag::Add(x, a), std::move(c)};
}

// The sum of x and the attention over e is normalised after the residual.
std::pair<TensorPtr, mha::Cache> PostNormCrossAttentionBlock::Forward(const mha::Cache& cache,
                                                                      const TensorPtr& x,
                                                                      const TensorPtr& e) const {
  auto [a, c] = AttendRows(*Block->Attention, cache, x, e);
  return {Block->Norm->ForwardRows(ag::Add(x, a)), std::move(c)};
}

// The norm applies before the feed-forward network, and x is added back unnormalised.
TensorPtr PreNormFeedForwardBlock::Forward(const TensorPtr& x) const {
  return ag::Add(x, Block->FFNRows(Block->Norm->ForwardRows(x)));
}

// The norm applies to the sum of x and the feed-forward output.
TensorPtr PostNormFeedForwardBlock::Forward(const TensorPtr& x) const {
  return Block->Norm->ForwardRows(ag::Add(x, Block->FFNRows(x)));
}

// ----- Embeddings ------------------------------------------------------------------------------

common::Result<TensorPtr> PositionalEncoder::EncodeRows(int first, int n) const {
  // Position i uses table row i + Offset, so only Size - Offset positions exist. Comparing n with
  // limit - first keeps first + n from overflowing. Example: Size 1026, Offset 2, limit 1024;
  // first 1020 and n 5 fail as TooLong(1025, 1024). A negative first fails too.
  const int limit = Embeddings->Size - Config.Offset;
  if (first < 0 || n > limit - first) return TooLong(first + n, limit);
  std::vector<int> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = first + i + Config.Offset;
  ASSIGN_OR_RETURN(std::vector<TensorPtr> vectors, Embeddings->Encode(rows));
  return ag::Stack(vectors);
}

// Each position is checked on its own; a failing one reports position + 1 as the length. Example:
// limit 1024 and position 1024 give "1025 > 1024".
common::Result<TensorPtr> PositionalEncoder::EncodePositions(std::span<const int> positions) const {
  const int limit = Embeddings->Size - Config.Offset;
  std::vector<int> rows(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] < 0 || positions[i] >= limit) return TooLong(positions[i] + 1, limit);
    rows[i] = positions[i] + Config.Offset;
  }
  ASSIGN_OR_RETURN(std::vector<TensorPtr> vectors, Embeddings->Encode(rows));
  return ag::Stack(vectors);
}

// Every id is checked against the table before any lookup, and the rows get positions first, first
// + 1 and so on. The token rows are scaled before the positions are added, so the positions stay
// unscaled; the norm comes last when configured.
common::Result<TensorPtr> Embeddings::EncodeRows(std::span<const int> ids, int first) const {
  if (SharedEmbeddings.Model == nullptr) return common::Error("bart: token table not bound");
  const int vocab = SharedEmbeddings.Model->Size;
  for (int id : ids) {
    if (id < 0 || id >= vocab) {
      return common::Error(
          common::Sprintf("bart: token id %d outside the vocabulary of %d ids", id, vocab));
    }
  }
  ASSIGN_OR_RETURN(TensorPtr positions, PositionalEncoder->EncodeRows(first, static_cast<int>(ids.size())));
  ASSIGN_OR_RETURN(std::vector<TensorPtr> tokens, SharedEmbeddings.Encode(ids));
  TensorPtr x = ag::Stack(tokens);
  if (Config.ScaleEmbedding && ScaleFactor != nullptr) x = ag::ProdScalar(x, ScaleFactor);
  x = ag::Add(x, positions);
  if (Config.NormalizeEmbedding) x = Norm->ForwardRows(x);
  return x;
}

// EncodeRows with one explicit position per id, for a batch where each sequence sits at its own
// position.
common::Result<TensorPtr> Embeddings::EncodeAt(std::span<const int> ids,
                                               std::span<const int> positions) const {
  if (SharedEmbeddings.Model == nullptr) return common::Error("bart: token table not bound");
  const int vocab = SharedEmbeddings.Model->Size;
  for (int id : ids) {
    if (id < 0 || id >= vocab) {
      return common::Error(
          common::Sprintf("bart: token id %d outside the vocabulary of %d ids", id, vocab));
    }
  }
  ASSIGN_OR_RETURN(TensorPtr pos, PositionalEncoder->EncodePositions(positions));
  ASSIGN_OR_RETURN(std::vector<TensorPtr> tokens, SharedEmbeddings.Encode(ids));
  TensorPtr x = ag::Stack(tokens);
  if (Config.ScaleEmbedding && ScaleFactor != nullptr) x = ag::ProdScalar(x, ScaleFactor);
  x = ag::Add(x, pos);
  if (Config.NormalizeEmbedding) x = Norm->ForwardRows(x);
  return x;
}

// ----- Encoder and decoder ---------------------------------------------------------------------

TensorPtr EncoderLayer::Forward(const TensorPtr& x) const {
  // An empty cache each time, so attention sees exactly the rows of x; the returned cache is
  // dropped. Encoder layers are built without the causal mask, so each row sees all rows.
  return FF->Forward(SelfAttention->Forward(mha::Cache{}, x).first);
}

// Self-attention over the decoder rows, then cross-attention of its result over the encoder
// states, then the feed-forward block. The new caches are returned in the same (self, cross) order
// as the given one.
std::pair<TensorPtr, LayerCache> DecoderLayer::Forward(const TensorPtr& x, const TensorPtr& e,
                                                       const LayerCache& cache) const {
  auto [s, self_cache] = SelfAttention->Forward(cache.first, x);
  auto [c, cross_cache] = CrossAttention->Forward(cache.second, s, e);
  return {FF->Forward(c), {std::move(self_cache), std::move(cross_cache)}};
}

// Positions start at 0. Settling each layer's output keeps one layer's graph alive at a time; an
// empty id list is an error before any lookup.
common::Result<TensorPtr> Encoder::Encode(std::span<const int> ids) const {
  if (ids.empty()) return common::Error("bart: no token ids to encode");
  ASSIGN_OR_RETURN(TensorPtr x, Embeddings->EncodeRows(ids, 0));
  for (const auto& layer : Layers) x = Settled(layer->Forward(x));
  if (Config.FinalLayerNorm) x = Settled(LayerNorm->ForwardRows(x));
  return x;
}

// An empty cache starts a decoding; a non-empty one must have one entry per layer. cur_len is the
// sequence length including the given ids, so the first of them sits at position cur_len - 1;
// DecodeAll passes 1 to start at position 0. With next null the caches are not kept.
common::Result<TensorPtr> Decoder::decodeLayers(const TensorPtr& e, std::span<const int> ids,
                                                int cur_len, const Cache& cache,
                                                Cache* next) const {
  if (ids.empty()) return common::Error("bart: no token ids to decode");
  if (!cache.Layers.empty() && cache.Layers.size() != Layers.size()) {
    return common::Error(common::Sprintf("bart: a cache of %zu layers for %zu decoder layers",
                                         cache.Layers.size(), Layers.size()));
  }
  ASSIGN_OR_RETURN(TensorPtr x, Embeddings->EncodeRows(ids, cur_len - 1));
  if (next != nullptr) next->Layers.reserve(Layers.size());
  for (std::size_t i = 0; i < Layers.size(); ++i) {
    auto [y, c] = Layers[i]->Forward(x, e, cache.Layer(i));
    x = Settled(y);
    if (next != nullptr) next->Layers.push_back(SettledCache(c));
  }
  if (Config.FinalLayerNorm) x = Settled(LayerNorm->ForwardRows(x));
  return x;
}

// Returns the states of the given ids and the new per-layer caches, settled, for the next step.
common::Result<std::pair<TensorPtr, Cache>> Decoder::Decode(const TensorPtr& e,
                                                            std::span<const int> ids, int cur_len,
                                                            const Cache& cache) const {
  Cache next;
  ASSIGN_OR_RETURN(TensorPtr x, decodeLayers(e, ids, cur_len, cache, &next));
  return std::pair<TensorPtr, Cache>{std::move(x), std::move(next)};
}

// Decodes all ids at once from position 0 without cache; the causal mask in self-attention keeps
// each row from seeing later ones.
common::Result<TensorPtr> Decoder::DecodeAll(const TensorPtr& e, std::span<const int> ids) const {
  return decodeLayers(e, ids, 1, Cache{}, nullptr);
}

// One id, one position and one cache per sequence. Lists of different lengths stop the program, as
// a mistake of the caller, while a cache of the wrong layer count is an error.
common::Result<std::pair<TensorPtr, std::vector<Cache>>> Decoder::DecodeBatch(
    const TensorPtr& e, std::span<const int> ids, std::span<const int> positions,
    const std::vector<const Cache*>& caches) const {
  const std::size_t n = ids.size();
  if (positions.size() != n || caches.size() != n) common::Panic("bart: batch lists of different lengths");
  for (const Cache* c : caches) {
    if (!c->Layers.empty() && c->Layers.size() != Layers.size()) {
      return common::Error(common::Sprintf("bart: a cache of %zu layers for %zu decoder layers",
                                           c->Layers.size(), Layers.size()));
    }
  }
  ASSIGN_OR_RETURN(TensorPtr x, Embeddings->EncodeAt(ids, positions));
  // Each sequence's new cache gets one (self, cross) pair per layer, in layer order.
  std::vector<Cache> next(n);
  for (auto& c : next) c.Layers.reserve(Layers.size());
  std::vector<mha::Cache> self(n), cross(n);
  // Layers outside, sequences inside: each layer's caches are gathered per sequence, then each
  // block runs once for the whole batch.
  for (std::size_t l = 0; l < Layers.size(); ++l) {
    for (std::size_t i = 0; i < n; ++i) {
      const LayerCache lc = caches[i]->Layer(l);
      self[i] = lc.first;
      cross[i] = lc.second;
    }
    const DecoderLayer& layer = *Layers[l];
    auto [s, new_self] = SelfAttentionBatch(*layer.SelfAttention, self, x);
    auto [c, new_cross] = CrossAttentionBatch(*layer.CrossAttention, cross, s, e);
    x = layer.FF->Forward(c);
    for (std::size_t i = 0; i < n; ++i) {
      next[i].Layers.emplace_back(std::move(new_self[i]), std::move(new_cross[i]));
    }
  }
  // The final norm, when configured, on all rows at once.
  if (Config.FinalLayerNorm) x = LayerNorm->ForwardRows(x);
  return std::pair<TensorPtr, std::vector<Cache>>{std::move(x), std::move(next)};
}

// ----- Models ----------------------------------------------------------------------------------

void Model::BindSharedEmbeddings() {
  // Points the encoder's and the decoder's embeddings at this model's token table, so both read
  // one table; their EncodeRows fails while no table is bound.
  Encoder->Embeddings->SharedEmbeddings.Model = Embeddings;
  Decoder->Embeddings->SharedEmbeddings.Model = Embeddings;
}

// The decoder input is ids shifted right by one, with the last id moved to the front. Example: ids
// [5, 7, 9, 2] encode as they are and decode as [2, 5, 7, 9].
common::Result<TensorPtr> Model::ForwardRows(std::span<const int> ids) const {
  if (ids.empty()) return common::Error("bart: no token ids");
  ASSIGN_OR_RETURN(TensorPtr e, Encoder->Encode(ids));
  std::vector<int> shifted;
  shifted.reserve(ids.size());
  shifted.push_back(ids.back());
  shifted.insert(shifted.end(), ids.begin(), ids.end() - 1);
  return Decoder->DecodeAll(e, shifted);
}

// One row view per position of the decoder states.
common::Result<std::vector<TensorPtr>> Model::Forward(std::span<const int> ids) const {
  ASSIGN_OR_RETURN(TensorPtr rows, ForwardRows(ids));
  std::vector<TensorPtr> out;
  const int n = RowCount(rows);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ag::RowView(rows, i));
  return out;
}

// The layers run in order on a one-element list; the single output is the result.
TensorPtr Classifier::Forward(const TensorPtr& x) const { return Layers.Forward({x})[0]; }

// The last decoder row's inputs are the last id and every id before it, so with the causal mask it
// is the row that has seen the whole input.
common::Result<TensorPtr> ModelForSequenceClassification::Forward(std::span<const int> ids) const {
  ASSIGN_OR_RETURN(TensorPtr rows, Bart->ForwardRows(ids));
  return Classifier->Forward(ag::RowView(rows, RowCount(rows) - 1));
}

namespace {

// Reads v[0], so n must be at least 1; LogSoftmaxInto returns before calling it with no values.
template <mat::float_::Width E>
E MaxOf(const E* v, std::size_t n) {
  E m = v[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (m < v[i]) m = v[i];
  }
  return m;
}

// The log-softmax of a row of logits plus the masks (null: none), into `out`: the same kernels in
// the same order as the operators Add, Softmax and Log, so the values are the same to the bit.
template <mat::float_::Width E>
void LogSoftmaxInto(const E* logits, const E* pad, const E* eos, std::span<E> out) {
  using K = mat::Kernels<E>;
  // The pad mask is 0 except negative infinity at the pad id, forbidding that token; the end mask
  // is negative infinity except 0 at the end id, leaving only that token. Subtracting the maximum
  // keeps exp from overflowing; the sum is taken in double and its reciprocal scales the column
  // before the log. Example: logits [1, 2, 3, 4] and pad id 0 become [-inf, 2, 3, 4] first.
  const std::size_t n = out.size();
  const std::span<const E> in(logits, n);
  if (pad != nullptr) {
    K::Add(in, std::span<const E>(pad, n), out);
  } else {
    std::copy(in.begin(), in.end(), out.begin());
  }
  if (eos != nullptr) K::Add(out, std::span<const E>(eos, n), out);
  // With no values the (empty) copy is the whole result.
  if (n == 0) return;
  K::AddConst(-MaxOf<E>(out.data(), n), out, out);
  K::Exp(out, out);
  const double sum = static_cast<double>(K::Sum(out));
  K::MulConst(static_cast<E>(1 / sum), out, out);
  K::Log(out, out);
}

// Vocabulary-sized score columns kept from step to step: one is used again once the caller has
// let go of it (held only here), so a decoding step does not allocate and fault in fresh pages
// for every beam. Shared by the copies of one decoding step.
class ScoreColumns {
 public:
  // One column per slot, the slot being the input's index in the step. A column is reused only
  // when the vector and the local pointer are its sole holders (use count 2) and it is n x 1;
  // otherwise a fresh column replaces it in the slot, and the old one stays with whoever still
  // holds it.
  template <mat::float_::Width E>
  std::shared_ptr<mat::Dense<E>> Take(std::size_t slot, int n) {
    std::lock_guard lock(mu_);
    if (columns_.size() <= slot) columns_.resize(slot + 1);
    auto reused = std::dynamic_pointer_cast<mat::Dense<E>>(columns_[slot]);
    if (reused != nullptr && columns_[slot].use_count() == 2 && reused->rows() == n && reused->cols() == 1) {
      return reused;
    }
    auto fresh = std::static_pointer_cast<mat::Dense<E>>(mat::NewDense<E>(mat::WithShape(n, 1)));
    columns_[slot] = fresh;
    return fresh;
  }

 private:
  // Guards columns_: the step scores its inputs from several tasks at once.
  std::mutex mu_;
  std::vector<mat::MatrixPtr> columns_;
};

}  // namespace

// The encoder runs once here and the returned step holds its states for every call. With adjust,
// the pad token is forbidden at every step and the end token forced at the last one; processor,
// when set, turns the raw log-probabilities into the scores returned.
common::Result<DecodingStep> ModelForConditionalGeneration::DecodingFunc(
    std::span<const int> encoder_ids, generationutils::ScoreProcessor processor,
    bool adjust) const {
  ASSIGN_OR_RETURN(TensorPtr e, Bart->Encoder->Encode(encoder_ids));
  e->Value();  // computed once, before any step
  auto columns = std::make_shared<ScoreColumns>();
  // The scores of row `row` of the logits (one row per input), into the column of `slot`.
  auto scores = [this, processor = std::move(processor), adjust, columns](const mat::MatrixPtr& logits, int row,
                                                                         int cur_len, std::size_t slot) {
    const Config& c = Bart->Config;
    // The token chosen now makes the sequence cur_len + 1 long. Example: MaxLength 20 and cur_len
    // 19 force the end token, when its id is not negative.
    const bool eos = adjust && cur_len == c.MaxLength - 1 && c.EosTokenID >= 0;
    // The vocabulary width; row `row` of the row-major logits starts at row * n.
    const auto n = static_cast<std::size_t>(logits->Shape()[1]);
    mat::MatrixPtr lp;
    // Works at the element width of the logits; the masks are read at that same width, which
    // Validate checks against the token table.
    auto run = [&]<mat::float_::Width E>(const mat::Dense<E>& l) {
      auto column = columns->Take<E>(slot, static_cast<int>(n));
      auto mask = [&](const nn::BufferPtr& b) -> const E* {
        return std::dynamic_pointer_cast<mat::Dense<E>>(b->Value())->data();
      };
      LogSoftmaxInto<E>(l.data() + static_cast<std::size_t>(row) * n, adjust ? mask(PadMask) : nullptr,
                        eos ? mask(EosMask) : nullptr, std::span<E>(column->data(), n));
      lp = std::move(column);
    };
    // Logits of 32-bit values first, then 64-bit; any other matrix stops the program.
    if (const auto* f = dynamic_cast<const mat::Dense<float>*>(logits.get())) {
      run(*f);
    } else if (const auto* d = dynamic_cast<const mat::Dense<double>*>(logits.get())) {
      run(*d);
    } else {
      common::Panic("bart: logits are not a dense matrix");
    }
    DecodingOutput out;
    out.LogProbRaw = lp;
    // LogProbRaw keeps the unprocessed column; LogProbValue is what Next hands to the search.
    out.LogProbValue = processor ? processor(lp) : lp;
    return out;
  };
  // The path for inputs that are not all single ids: each input is decoded with its own cache and
  // scored into its own slot.
  auto next = [this, e, scores](const DecodingInput& in, std::size_t slot) -> common::Result<DecodingOutput> {
    ASSIGN_OR_RETURN(auto decoded, Bart->Decoder->Decode(e, in.InputIDs, in.CurLen, in.Cache));
    TensorPtr states = decoded.first;
    if (RowCount(states) != 1) states = ag::T(ag::RowView(states, 0));
    auto logits = std::dynamic_pointer_cast<mat::Matrix>(Projection->ForwardRows(states)->Value());
    DecodingOutput out = scores(logits, 0, in.CurLen, slot);
    out.NextCache = std::move(decoded.second);
    return out;
  };
  // When every input is one id, one batched decode and one projection serve all inputs, and only
  // the scoring runs per input; otherwise each input takes the path above.
  return DecodingStep([this, e, next = std::move(next), scores = std::move(scores)](
                          const std::vector<DecodingInput>& inputs)
                          -> common::Result<std::vector<DecodingOutput>> {
    const std::size_t n = inputs.size();
    bool single_tokens = true;
    for (const DecodingInput& in : inputs) single_tokens = single_tokens && in.InputIDs.size() == 1;
    if (single_tokens && n > 0) {
      std::vector<int> ids(n), positions(n);
      std::vector<const Cache*> caches(n);
      for (std::size_t i = 0; i < n; ++i) {
        ids[i] = inputs[i].InputIDs[0];
        // The last token's position, as decodeLayers computes it from CurLen.
        positions[i] = inputs[i].CurLen - 1;
        caches[i] = &inputs[i].Cache;
      }
      ASSIGN_OR_RETURN(auto decoded, Bart->Decoder->DecodeBatch(e, ids, positions, caches));
      auto logits = std::dynamic_pointer_cast<mat::Matrix>(Projection->ForwardRows(decoded.first)->Value());
      std::vector<DecodingOutput> out(n);
      // Part i writes only out[i], the column of slot i and decoded.second[i], so the parts never
      // write the same place.
      ag::internal::RunParts(static_cast<int>(n), [&](int i) {
        const auto k = static_cast<std::size_t>(i);
        out[k] = scores(logits, i, inputs[k].CurLen, k);
        out[k].NextCache = std::move(decoded.second[k]);
      });
      return out;
    }
    // One slot per input, filled by its own part; optional because a result is only built once its
    // value or error is known.
    std::vector<std::optional<common::Result<DecodingOutput>>> slots(n);
    ag::internal::RunParts(static_cast<int>(n), [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      slots[k].emplace(next(inputs[k], k));
    });
    std::vector<DecodingOutput> out;
    out.reserve(n);
    for (auto& slot : slots) {
      // The first error in input order is returned, whichever task ended first.
      if (!slot->ok()) return std::move(*slot).error();
      out.push_back(std::move(*slot).value());
    }
    return out;
  });
}

// A beam count below 1 counts as 1; it fixes how many caches the session keeps.
common::Result<DecodingSession> DecodingSession::Start(const ModelForConditionalGeneration& model,
                                                       std::span<const int> encoder_ids,
                                                       generationutils::ScoreProcessor processor,
                                                       bool adjust, int beams) {
  ASSIGN_OR_RETURN(DecodingStep step,
                   model.DecodingFunc(encoder_ids, std::move(processor), adjust));
  return DecodingSession(std::move(step), static_cast<std::size_t>(beams > 0 ? beams : 1));
}

// Sequence i continues the cache of beam last_beam_indices[i]; a negative or out-of-range index
// leaves it with an empty cache. Example: caches [A, B, C] and indices [1, 1, 0] give [B, B, A].
common::Result<std::vector<mat::MatrixPtr>> DecodingSession::Next(
    const std::vector<std::vector<int>>& sequences, const std::vector<int>& last_beam_indices) {
  // Entry i continues the cache of the beam that sequence i came from.
  std::vector<Cache> reordered(caches_.size());
  for (std::size_t i = 0; i < last_beam_indices.size() && i < reordered.size(); ++i) {
    const int from = last_beam_indices[i];
    if (from >= 0 && static_cast<std::size_t>(from) < caches_.size()) {
      reordered[i] = caches_[static_cast<std::size_t>(from)];
    }
  }
  caches_ = std::move(reordered);
  // Each sequence feeds its last token.
  std::vector<DecodingInput> inputs;
  inputs.reserve(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    DecodingInput in;
    in.InputIDs = {sequences[i].back()};
    // The full length, so the fed token sits at position length - 1.
    in.CurLen = static_cast<int>(sequences[i].size());
    if (i < caches_.size()) in.Cache = caches_[i];
    inputs.push_back(std::move(in));
  }
  ASSIGN_OR_RETURN(std::vector<DecodingOutput> outputs, step_(inputs));
  std::vector<mat::MatrixPtr> scores;
  scores.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The new caches replace the old ones for the next call; sequences beyond the kept count get
    // scores but no stored cache.
    if (i < caches_.size()) caches_[i] = std::move(outputs[i].NextCache);
    scores.push_back(std::move(outputs[i].LogProbValue));
  }
  return scores;
}

// ----- Checks of records read from a model file ----------------------------------------------
//
// A record that a forward pass cannot take would stop the program there; read from a damaged
// model file, it fails to load instead. The layers have passed their own checks already (a record
// is checked once its fields are read).

namespace {

// The norm's size is the length of its weight W.
int NormSize(const nn::normalization::layernorm::Model& n) { return n.W->Shape()[0]; }

// Both parts must be present and of one size, for the residual sum and the norm to line up.
common::Status CheckAttentionBlock(const char* what, const mha::Model* attention,
                                   const nn::normalization::layernorm::Model* norm) {
  if (attention == nullptr || norm == nullptr) {
    return common::Error(
        common::Sprintf("bart: the %s block lacks its attention or its norm", what));
  }
  if (attention->Size() != NormSize(*norm)) {
    return common::Error(
        common::Sprintf("bart: the %s block has attention of size %d and a norm of size %d", what,
                        attention->Size(), NormSize(*norm)));
  }
  return common::OkStatus();
}

// The size of the states that a block takes and gives (the size of its norm).
template <class Residual>
int SizeOf(const Residual& b) {
  // A block takes and gives states of its norm's size.
  return NormSize(*b.Inner().Norm);
}

// Fails when a block's size differs from the model width.
common::Status CheckBlockSize(const char* what, int size, int d_model) {
  if (size != d_model) {
    return common::Error(
        common::Sprintf("bart: a %s block of size %d; \"d_model\" is %d", what, size, d_model));
  }
  return common::OkStatus();
}

// The embeddings, layers and final norm of the encoder or the decoder.
template <class Layer>
common::Status CheckStack(const char* side, const Embeddings* embeddings,
                          const nn::ModuleList<Layer>& layers,
                          const nn::normalization::layernorm::Model* final_norm, const Config& c) {
  // The embeddings and every layer must be present and of the model width. The final norm is
  // required only with FinalLayerNorm, but one that is present must have the model width either
  // way.
  if (embeddings == nullptr) {
    return common::Error(common::Sprintf("bart: the %s has no embeddings", side));
  }
  if (embeddings->Config.DModel != c.DModel) {
    return common::Error(
        common::Sprintf("bart: the %s's embeddings have width %d; \"d_model\" is %d", side,
                        embeddings->Config.DModel, c.DModel));
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i] == nullptr) {
      return common::Error(common::Sprintf("bart: %s layer %zu is missing", side, i));
    }
    if (layers[i]->Config.DModel != c.DModel) {
      return common::Error(common::Sprintf("bart: %s layer %zu has width %d; \"d_model\" is %d",
                                           side, i, layers[i]->Config.DModel, c.DModel));
    }
  }
  if (final_norm == nullptr) {
    if (c.FinalLayerNorm) {
      return common::Error(common::Sprintf("bart: the %s has no final norm", side));
    }
  } else if (NormSize(*final_norm) != c.DModel) {
    return common::Error(common::Sprintf("bart: the %s's final norm has size %d; \"d_model\" is %d",
                                         side, NormSize(*final_norm), c.DModel));
  }
  return common::OkStatus();
}

// Fails when the residual wrapper has no inner block.
template <class B>
common::Status CheckWrapped(const B& b) {
  if (b.Block == nullptr) return common::Error("bart: a residual block lacks its block");
  return common::OkStatus();
}

}  // namespace

// The self-attention block's attention and norm, as CheckAttentionBlock requires.
common::Status SelfAttentionBlock::Validate() const {
  return CheckAttentionBlock("self-attention", Attention.get(), Norm.get());
}

// The cross-attention block's attention and norm, as CheckAttentionBlock requires.
common::Status CrossAttentionBlock::Validate() const {
  return CheckAttentionBlock("cross-attention", Attention.get(), Norm.get());
}

// The network must give rows as wide as it takes, the norm's size, or the residual sum would not
// line up; RowWidth works out that width from the layers.
common::Status FeedForwardBlock::Validate() const {
  if (Norm == nullptr) return common::Error("bart: the feed-forward block has no norm");
  const int size = NormSize(*Norm);
  auto out = FFN.RowWidth(size);
  if (!out.ok()) return common::Error::Wrap("bart: the feed-forward block's FFN", out.error());
  if (*out != size) {
    return common::Error(common::Sprintf(
        "bart: the feed-forward block's FFN gives %d values; its norm has size %d", *out, size));
  }
  return common::OkStatus();
}

// Each residual wrapper checks only that it holds its block; the block checks itself.
common::Status PreNormSelfAttentionBlock::Validate() const { return CheckWrapped(*this); }
common::Status PostNormSelfAttentionBlock::Validate() const { return CheckWrapped(*this); }
common::Status PreNormCrossAttentionBlock::Validate() const { return CheckWrapped(*this); }
common::Status PostNormCrossAttentionBlock::Validate() const { return CheckWrapped(*this); }
common::Status PreNormFeedForwardBlock::Validate() const { return CheckWrapped(*this); }
common::Status PostNormFeedForwardBlock::Validate() const { return CheckWrapped(*this); }

// The table holds NumEmbeddings + Offset rows, summed in long long so large values cannot overflow
// int. Example: 1024 positions after an offset of 2 need 1026 rows.
common::Status PositionalEncoder::Validate() const {
  if (Embeddings == nullptr) return common::Error("bart: the positional encoder has no table");
  const long long rows = static_cast<long long>(Config.NumEmbeddings) + Config.Offset;
  if (Embeddings->Size != rows || Embeddings->Dim != Config.EmbeddingDim) {
    return common::Error(
        common::Sprintf("bart: a position table of %d rows of %d values for %d positions after an "
                        "offset of %d, of %d values",
                        Embeddings->Size, Embeddings->Dim, Config.NumEmbeddings, Config.Offset,
                        Config.EmbeddingDim));
  }
  return common::OkStatus();
}

// The positional encoder must agree with the model's width, position count and offset. A norm or
// scale factor is required only when its flag is set, and a scale factor must hold exactly one
// value.
common::Status Embeddings::Validate() const {
  if (PositionalEncoder == nullptr) {
    return common::Error("bart: the embeddings have no positional encoder");
  }
  const PositionalEncoderConfig& p = PositionalEncoder->Config;
  if (p.EmbeddingDim != Config.DModel || p.NumEmbeddings != Config.MaxPositionEmbeddings ||
      p.Offset != Config.Draventa.PositionalEncoderOffset) {
    return common::Error(common::Sprintf(
        "bart: positions of %d values, %d of them after an offset of %d; \"d_model\" is %d, "
        "\"max_position_embeddings\" %d and the offset %d",
        p.EmbeddingDim, p.NumEmbeddings, p.Offset, Config.DModel, Config.MaxPositionEmbeddings,
        Config.Draventa.PositionalEncoderOffset));
  }
  if (Norm == nullptr) {
    if (Config.NormalizeEmbedding) return common::Error("bart: the embeddings have no norm");
  } else if (NormSize(*Norm) != Config.DModel) {
    return common::Error(
        common::Sprintf("bart: the embeddings' norm has size %d; \"d_model\" is %d",
                        NormSize(*Norm), Config.DModel));
  }
  if (ScaleFactor == nullptr) {
    if (Config.ScaleEmbedding) return common::Error("bart: the embeddings have no scale factor");
  } else if (ScaleFactor->Size() != 1) {
    return common::Error(
        common::Sprintf("bart: an embedding scale factor of %d values", ScaleFactor->Size()));
  }
  return common::OkStatus();
}

// All three blocks must be present before their sizes are compared with the model width.
common::Status EncoderLayer::Validate() const {
  if (SelfAttention == nullptr || FF == nullptr) {
    return common::Error("bart: an encoder layer lacks its self-attention or feed-forward block");
  }
  RETURN_IF_ERROR(CheckBlockSize("self-attention", SizeOf(*SelfAttention), Config.DModel));
  return CheckBlockSize("feed-forward", SizeOf(*FF), Config.DModel);
}

// All three blocks must be present before their sizes are compared with the model width.
common::Status DecoderLayer::Validate() const {
  if (SelfAttention == nullptr || CrossAttention == nullptr || FF == nullptr) {
    return common::Error(
        "bart: a decoder layer lacks its self-attention, cross-attention or feed-forward block");
  }
  RETURN_IF_ERROR(CheckBlockSize("self-attention", SizeOf(*SelfAttention), Config.DModel));
  RETURN_IF_ERROR(CheckBlockSize("cross-attention", SizeOf(*CrossAttention), Config.DModel));
  return CheckBlockSize("feed-forward", SizeOf(*FF), Config.DModel);
}

// Checks the encoder's embeddings, layers and final norm through CheckStack.
common::Status Encoder::Validate() const {
  return CheckStack("encoder", Embeddings.get(), Layers, LayerNorm.get(), Config);
}

// Checks the decoder's embeddings, layers and final norm through CheckStack.
common::Status Decoder::Validate() const {
  return CheckStack("decoder", Embeddings.get(), Layers, LayerNorm.get(), Config);
}

// A token table, when present, must be vocab_size x d_model; an absent encoder or decoder counts
// as of the model width.
common::Status Model::Validate() const {
  if (Embeddings != nullptr &&
      (Embeddings->Size != Config.VocabSize || Embeddings->Dim != Config.DModel)) {
    return common::Error(common::Sprintf(
        "bart: a token table of %d rows of %d values; \"vocab_size\" is %d and \"d_model\" %d",
        Embeddings->Size, Embeddings->Dim, Config.VocabSize, Config.DModel));
  }
  for (const auto& [side, width] :
       {std::pair{"encoder", Encoder ? Encoder->Config.DModel : Config.DModel},
        std::pair{"decoder", Decoder ? Decoder->Config.DModel : Config.DModel}}) {
    if (width != Config.DModel) {
      return common::Error(common::Sprintf("bart: the %s has width %d; \"d_model\" is %d", side,
                                           width, Config.DModel));
    }
  }
  return common::OkStatus();
}

// The layers must accept rows of InputSize values; the output width is not compared.
common::Status Classifier::Validate() const {
  auto out = Layers.RowWidth(Config.InputSize);
  if (!out.ok()) return common::Error::Wrap("bart: the classifier", out.error());
  return common::OkStatus();
}

// With either part missing there is nothing to compare.
common::Status ModelForSequenceClassification::Validate() const {
  if (Bart == nullptr || Classifier == nullptr) return common::OkStatus();
  if (Classifier->Config.InputSize != Bart->Config.DModel) {
    return common::Error(common::Sprintf("bart: the classifier takes %d values; \"d_model\" is %d",
                                         Classifier->Config.InputSize, Bart->Config.DModel));
  }
  return common::OkStatus();
}

// The projection's weight is vocab_size rows by d_model columns. Both masks must exist and hold
// vocab_size values, at the token table's width, since the scores are read at that width; bits is
// 0 when there is no table, and the width check is then skipped.
common::Status ModelForConditionalGeneration::Validate() const {
  if (Bart == nullptr || Projection == nullptr) return common::OkStatus();
  const Config& c = Bart->Config;
  const auto w = Projection->W->Shape();
  if (w[1] != c.DModel || w[0] != c.VocabSize) {
    return common::Error(common::Sprintf(
        "bart: the projection maps %d values to %d; \"d_model\" is %d and \"vocab_size\" %d", w[1],
        w[0], c.DModel, c.VocabSize));
  }
  // The scores are computed at the width of the states, which is the token table's.
  const int bits = Bart->Embeddings != nullptr && !Bart->Embeddings->Weights.empty()
                       ? Bart->Embeddings->Weights[0]->Data().BitSize()
                       : 0;
  for (const auto& [name, mask] :
       {std::pair{"padding", PadMask.get()}, std::pair{"end-of-sequence", EosMask.get()}}) {
    if (mask == nullptr) {
      return common::Error(common::Sprintf("bart: the %s mask is missing", name));
    }
    if (mask->Size() != c.VocabSize) {
      return common::Error(
          common::Sprintf("bart: the %s mask holds %d values; \"vocab_size\" is %d", name,
                          mask->Size(), c.VocabSize));
    }
    if (bits != 0 && mask->Data().BitSize() != bits) {
      return common::Error(
          common::Sprintf("bart: the %s mask holds %d-bit values for %d-bit states", name,
                          mask->Data().BitSize(), bits));
    }
  }
  return common::OkStatus();
}

// ----- Constructors ----------------------------------------------------------------------------

namespace {

// Forwards to the attention constructor at width T.
template <mat::float_::Width T>
std::shared_ptr<mha::Model> NewAttention(int size, int heads, bool causal, bool cross) {
  return mha::New<T>(size, heads, causal, cross);
}

// The attention and its norm, both of the given size.
template <mat::float_::Width T>
std::shared_ptr<SelfAttentionBlock> NewSelfAttentionBlockInner(int size, int heads, bool causal) {
  auto b = std::make_shared<SelfAttentionBlock>();
  b->Attention = NewAttention<T>(size, heads, causal, false);
  b->Norm = nn::normalization::layernorm::New<T>(size, kLayerNormEps);
  return b;
}

// pre picks the norm-first wrapper, else the norm-after one.
template <mat::float_::Width T>
std::shared_ptr<ResidualNormSelfAttention> NewSelfAttentionBlock(int size, int heads, bool pre,
                                                                 bool causal) {
  auto inner = NewSelfAttentionBlockInner<T>(size, heads, causal);
  if (pre) {
    auto b = std::make_shared<PreNormSelfAttentionBlock>();
    b->Block = std::move(inner);
    return b;
  }
  auto b = std::make_shared<PostNormSelfAttentionBlock>();
  b->Block = std::move(inner);
  return b;
}

// Cross attention is built without the causal mask and marked as cross, so its cached keys are
// reused.
template <mat::float_::Width T>
std::shared_ptr<ResidualNormCrossAttention> NewCrossAttentionBlock(int size, int heads, bool pre) {
  auto inner = std::make_shared<CrossAttentionBlock>();
  inner->Attention = NewAttention<T>(size, heads, false, true);
  inner->Norm = nn::normalization::layernorm::New<T>(size, kLayerNormEps);
  if (pre) {
    auto b = std::make_shared<PreNormCrossAttentionBlock>();
    b->Block = std::move(inner);
    return b;
  }
  auto b = std::make_shared<PostNormCrossAttentionBlock>();
  b->Block = std::move(inner);
  return b;
}

// Linear size to inner_size, activation, linear back to size, so the output is as wide as the
// input for the residual sum.
template <mat::float_::Width T>
std::shared_ptr<ResidualNormFeedForward> NewFeedForwardBlock(int size, int inner_size,
                                                             Activation act, bool pre) {
  auto inner = std::make_shared<FeedForwardBlock>();
  inner->FFN.push_back(nn::linear::New<T>(size, inner_size));
  inner->FFN.push_back(nn::activation::New(act));
  inner->FFN.push_back(nn::linear::New<T>(inner_size, size));
  inner->Norm = nn::normalization::layernorm::New<T>(size, kLayerNormEps);
  if (pre) {
    auto b = std::make_shared<PreNormFeedForwardBlock>();
    b->Block = std::move(inner);
    return b;
  }
  auto b = std::make_shared<PostNormFeedForwardBlock>();
  b->Block = std::move(inner);
  return b;
}

// The scale factor is the square root of the width (d_model 1024 gives 32). The side picks the
// store name of the position table; the token table is the one given.
template <mat::float_::Width T>
std::shared_ptr<Embeddings> NewEmbeddings(const std::shared_ptr<nn::embedding::Model>& table,
                                          bool decoder_side, const Config& c) {
  auto e = std::make_shared<Embeddings>();
  e->SharedEmbeddings.Model = table;
  if (c.ScaleEmbedding) {
    e->ScaleFactor = nn::Buf(mat::Scalar<T>(static_cast<T>(std::sqrt(static_cast<double>(c.DModel)))));
  }
  PositionalEncoderConfig pc;
  pc.NumEmbeddings = c.MaxPositionEmbeddings;
  pc.EmbeddingDim = c.DModel;
  pc.PaddingIDX = c.PadTokenID;
  pc.Offset = c.Draventa.PositionalEncoderOffset;
  pc.StoreName = decoder_side ? c.Draventa.DecoderPositionalEncodingStoreName
                              : c.Draventa.EncoderPositionalEncodingStoreName;
  pc.Trainable = c.Draventa.Training;
  e->PositionalEncoder = NewPositionalEncoder<T>(pc);
  e->Norm = nn::normalization::layernorm::New<T>(c.DModel, kLayerNormEps);
  e->Config = c;
  return e;
}

// The encoder's self-attention has no causal mask; norm placement follows NormalizeBefore.
template <mat::float_::Width T>
std::shared_ptr<EncoderLayer> NewEncoderLayer(const Config& c) {
  auto l = std::make_shared<EncoderLayer>();
  l->SelfAttention = NewSelfAttentionBlock<T>(c.DModel, c.EncoderAttentionHeads, c.NormalizeBefore, false);
  const Activation act = nn::activation::MustParseActivation(c.ActivationFunction);
  l->FF = NewFeedForwardBlock<T>(c.DModel, c.EncoderFFNDim, act, c.NormalizeBefore);
  l->Config = c;
  return l;
}

// The decoder's self-attention is causal, its cross-attention is not; both use the decoder's head
// count.
template <mat::float_::Width T>
std::shared_ptr<DecoderLayer> NewDecoderLayer(const Config& c) {
  auto l = std::make_shared<DecoderLayer>();
  l->SelfAttention = NewSelfAttentionBlock<T>(c.DModel, c.DecoderAttentionHeads, c.NormalizeBefore, true);
  l->CrossAttention = NewCrossAttentionBlock<T>(c.DModel, c.DecoderAttentionHeads, c.NormalizeBefore);
  const Activation act = nn::activation::MustParseActivation(c.ActivationFunction);
  l->FF = NewFeedForwardBlock<T>(c.DModel, c.DecoderFFNDim, act, c.NormalizeBefore);
  l->Config = c;
  return l;
}

// A size-long column of fill with value at `at`; an index outside the column stops the program.
// Example: size 5, at 1, fill 0, value negative infinity give [0, -inf, 0, 0, 0].
template <mat::float_::Width T>
nn::BufferPtr Mask(int size, int at, T fill, T value) {
  if (at < 0 || at >= size) common::Panic(common::Sprintf("Index '%d' out of range", at));
  std::vector<T> v(static_cast<std::size_t>(size), fill);
  v[static_cast<std::size_t>(at)] = value;
  return nn::Buf(mat::NewDense<T>(mat::WithShape(size, 1), mat::WithBacking(std::move(v))));
}

}  // namespace

// Each even j = 2a writes sin(pos / 10000^(2a/d)) at a and each odd j writes the cosine at a +
// cos_start, with cos_start = ceil(d / 2): sines fill the first half, cosines the rest. Example: d
// 4 gives [sin pos, sin pos/100, cos pos, cos pos/100]. The rows include the offset, so position p
// reads the sinusoid of p + Offset.
template <mat::float_::Width T>
std::shared_ptr<PositionalEncoder> NewPositionalEncoder(const PositionalEncoderConfig& config) {
  auto p = std::make_shared<PositionalEncoder>();
  p->Config = config;
  const int rows = config.NumEmbeddings + config.Offset;
  const int d = config.EmbeddingDim;
  p->Embeddings = nn::embedding::New<T>(rows, d);
  const int cos_start = (d + d % 2) / 2;
  for (int pos = 0; pos < rows; ++pos) {
    std::vector<T> v(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) {
      const int a = j / 2;
      const T e = static_cast<T>(2 * a) / static_cast<T>(d);
      const T w = static_cast<T>(std::pow(10000.0, static_cast<double>(e)));
      const T x = static_cast<T>(pos) / w;
      if (j % 2 == 0) {
        v[static_cast<std::size_t>(a)] = static_cast<T>(std::sin(static_cast<double>(x)));
      } else {
        v[static_cast<std::size_t>(a + cos_start)] = static_cast<T>(std::cos(static_cast<double>(x)));
      }
    }
    p->Embeddings->Weights[static_cast<std::size_t>(pos)]->ReplaceValue(
        mat::NewDense<T>(mat::WithShape(d, 1), mat::WithBacking(std::move(v))));
  }
  return p;
}

// One token table, shared by the encoder's and the decoder's embeddings; each side has its own
// position table, layers and final norm.
template <mat::float_::Width T>
std::shared_ptr<Model> New(const Config& config) {
  auto m = std::make_shared<Model>();
  m->Config = config;
  m->Embeddings = nn::embedding::New<T>(config.VocabSize, config.DModel);
  auto enc = std::make_shared<Encoder>();
  for (int i = 0; i < config.EncoderLayers; ++i) enc->Layers.push_back(NewEncoderLayer<T>(config));
  enc->Embeddings = NewEmbeddings<T>(m->Embeddings, false, config);
  enc->LayerNorm = nn::normalization::layernorm::New<T>(config.DModel, kLayerNormEps);
  enc->Config = config;
  auto dec = std::make_shared<Decoder>();
  for (int i = 0; i < config.DecoderLayers; ++i) dec->Layers.push_back(NewDecoderLayer<T>(config));
  dec->Embeddings = NewEmbeddings<T>(m->Embeddings, true, config);
  dec->LayerNorm = nn::normalization::layernorm::New<T>(config.DModel, kLayerNormEps);
  dec->Config = config;
  m->Encoder = std::move(enc);
  m->Decoder = std::move(dec);
  return m;
}

// The projection maps d_model to vocab_size. The pad mask forbids the pad id and the end mask
// leaves only the end id; both ids must lie in the vocabulary, as Mask requires.
template <mat::float_::Width T>
std::shared_ptr<ModelForConditionalGeneration> NewModelForConditionalGeneration(
    std::shared_ptr<Model> bart) {
  auto m = std::make_shared<ModelForConditionalGeneration>();
  const Config& c = bart->Config;
  m->Projection = nn::linear::New<T>(c.DModel, c.VocabSize);
  const T inf = std::numeric_limits<T>::infinity();
  m->PadMask = Mask<T>(c.VocabSize, c.PadTokenID, T(0), -inf);
  m->EosMask = Mask<T>(c.VocabSize, c.EosTokenID, -inf, T(0));
  m->Bart = std::move(bart);
  return m;
}

// A linear layer, tanh, and a linear layer to NumLabels scores.
template <mat::float_::Width T>
std::shared_ptr<ModelForSequenceClassification> NewModelForSequenceClassification(
    std::shared_ptr<Model> bart) {
  auto m = std::make_shared<ModelForSequenceClassification>();
  const Config& c = bart->Config;
  auto cl = std::make_shared<Classifier>();
  cl->Config = {c.DModel, c.DModel, c.NumLabels, c.ClassifierDropout};
  cl->Layers.push_back(nn::linear::New<T>(c.DModel, c.DModel));
  cl->Layers.push_back(nn::activation::New(nn::activation::Tanh));
  cl->Layers.push_back(nn::linear::New<T>(c.DModel, c.NumLabels));
  m->Classifier = std::move(cl);
  m->Bart = std::move(bart);
  return m;
}

// Explicit instances of the templated constructors, defined in this file, at each width the macro
// is used with.
#define DRAVENTA_BART_INSTANTIATE(T)                                                        \
  template std::shared_ptr<Model> New<T>(const Config&);                                    \
  template std::shared_ptr<PositionalEncoder> NewPositionalEncoder<T>(                      \
      const PositionalEncoderConfig&);                                                      \
  template std::shared_ptr<ModelForConditionalGeneration> NewModelForConditionalGeneration<T>( \
      std::shared_ptr<Model>);                                                              \
  template std::shared_ptr<ModelForSequenceClassification>                                  \
      NewModelForSequenceClassification<T>(std::shared_ptr<Model>);

DRAVENTA_BART_INSTANTIATE(float)
DRAVENTA_BART_INSTANTIATE(double)

}  // namespace draventa::models::bart
