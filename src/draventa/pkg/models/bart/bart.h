// The BART encoder-decoder family (BART, Marian and Pegasus checkpoints): the records stored in
// the model file and their forward passes. The constructors build zero-filled records of element
// type T (32 or 64 bits), which the converter fills. Every forward pass works on the states of a
// sequence held as the rows of one matrix (one row per position), so that each weight is read once
// per call.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "draventa/pkg/models/bart/config.h"
#include "mirel/mat/float/float.h"
#include "mirel/mat/matrix.h"
#include "mirel/nn/activation/activation.h"
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"
#include "mirel/nn/embedding/embedding.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/module.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"
#include "mirel/nn/param.h"

namespace draventa::models::bart {

using mirel::mat::TensorPtr;
namespace mha = mirel::nn::attention::multiheadattention;

// The epsilon of every layer normalization of the family.
inline constexpr double kLayerNormEps = 1e-5;

// "input sequence too long": a position past the position tables. Returned wrapped as
// "input sequence too long: <length> > <limit>".
const common::Error& ErrInputTooLong();

// ----- Blocks ----------------------------------------------------------------------------------

class SelfAttentionBlock;
class CrossAttentionBlock;
class FeedForwardBlock;

// The residual blocks below wrap an inner block (its layer or layers and its norm) with the norm
// applied first (pre-norm) or last (post-norm). Inner() is the wrapped block, whatever the form.

// Self-attention with its residual connection and layer norm; the states are the rows of x.
class ResidualNormSelfAttention {
 public:
  virtual ~ResidualNormSelfAttention() = default;
  virtual std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x) const = 0;
  virtual const SelfAttentionBlock& Inner() const = 0;
  // Whether the norm comes first (pre-norm) rather than last (post-norm).
  virtual bool NormFirst() const = 0;
};

// Attention over the encoder states (rows of e) with its residual connection and layer norm.
class ResidualNormCrossAttention {
 public:
  virtual ~ResidualNormCrossAttention() = default;
  virtual std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x,
                                                   const TensorPtr& e) const = 0;
  virtual const CrossAttentionBlock& Inner() const = 0;
  // Whether the norm comes first (pre-norm) rather than last (post-norm).
  virtual bool NormFirst() const = 0;
};

class ResidualNormFeedForward {
 public:
  virtual ~ResidualNormFeedForward() = default;
  virtual TensorPtr Forward(const TensorPtr& x) const = 0;
  virtual const FeedForwardBlock& Inner() const = 0;
};

class SelfAttentionBlock final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<mha::Model> Attention;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Attention", Attention);
    a("Norm", Norm);
  }
  // Read from a model file: both parts present, of one size.
  common::Status Validate() const;
};

class CrossAttentionBlock final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<mha::Model> Attention;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Attention", Attention);
    a("Norm", Norm);
  }
  // Read from a model file: both parts present, of one size.
  common::Status Validate() const;
};

class FeedForwardBlock final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  // Linear to the inner width, the activation, linear back.
  mirel::nn::ModuleList<mirel::nn::StandardModel> FFN;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;

  TensorPtr FFNRows(const TensorPtr& x) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("FFN", FFN);
    a("Norm", Norm);
  }
  // Read from a model file: the norm is present and FFN takes and gives vectors of its size.
  common::Status Validate() const;
};

// h = N(x); y = x + A(h, h).
class PreNormSelfAttentionBlock final : public mirel::nn::Model, public ResidualNormSelfAttention {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<SelfAttentionBlock> Block;
  std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x) const override;
  const SelfAttentionBlock& Inner() const override { return *Block; }
  bool NormFirst() const override { return true; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// y = N(x + A(x, x)).
class PostNormSelfAttentionBlock final : public mirel::nn::Model, public ResidualNormSelfAttention {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<SelfAttentionBlock> Block;
  std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x) const override;
  const SelfAttentionBlock& Inner() const override { return *Block; }
  bool NormFirst() const override { return false; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// h = N(x); y = x + A(h, e); the encoder states are not normalised.
class PreNormCrossAttentionBlock final : public mirel::nn::Model, public ResidualNormCrossAttention {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<CrossAttentionBlock> Block;
  std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x,
                                           const TensorPtr& e) const override;
  const CrossAttentionBlock& Inner() const override { return *Block; }
  bool NormFirst() const override { return true; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// y = N(x + A(x, e)).
class PostNormCrossAttentionBlock final : public mirel::nn::Model, public ResidualNormCrossAttention {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<CrossAttentionBlock> Block;
  std::pair<TensorPtr, mha::Cache> Forward(const mha::Cache& cache, const TensorPtr& x,
                                           const TensorPtr& e) const override;
  const CrossAttentionBlock& Inner() const override { return *Block; }
  bool NormFirst() const override { return false; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// y = x + FFN(N(x)).
class PreNormFeedForwardBlock final : public mirel::nn::Model, public ResidualNormFeedForward {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<FeedForwardBlock> Block;
  TensorPtr Forward(const TensorPtr& x) const override;
  const FeedForwardBlock& Inner() const override { return *Block; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// y = N(x + FFN(x)).
class PostNormFeedForwardBlock final : public mirel::nn::Model, public ResidualNormFeedForward {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<FeedForwardBlock> Block;
  TensorPtr Forward(const TensorPtr& x) const override;
  const FeedForwardBlock& Inner() const override { return *Block; }
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Block", Block);
  }
  // Read from a model file: the block is present.
  common::Status Validate() const;
};

// ----- Embeddings ------------------------------------------------------------------------------

struct PositionalEncoderConfig {
  int NumEmbeddings = 0;
  int EmbeddingDim = 0;
  int PaddingIDX = 0;
  int Offset = 0;
  std::string StoreName;
  bool Trainable = false;

  template <class A>
  void Fields(A& a) {
    a("NumEmbeddings", NumEmbeddings);
    a("EmbeddingDim", EmbeddingDim);
    a("PaddingIDX", PaddingIDX);
    a("Offset", Offset);
    a("StoreName", StoreName);
    a("Trainable", Trainable);
  }
};

// A table of NumEmbeddings + Offset position rows; position q reads row q + Offset.
class PositionalEncoder final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<mirel::nn::embedding::Model> Embeddings;
  PositionalEncoderConfig Config;

  // The rows of positions first, first + 1, ..., first + n - 1 as one n x dim matrix; a position
  // past the table gives ErrInputTooLong wrapped with first + n and the table's NumEmbeddings.
  common::Result<TensorPtr> EncodeRows(int first, int n) const;
  // The rows of the given positions, with the same check.
  common::Result<TensorPtr> EncodePositions(std::span<const int> positions) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Embeddings", Embeddings);
    a("Config", Config);
  }
  // Read from a model file: the table holds NumEmbeddings + Offset rows of EmbeddingDim values.
  common::Status Validate() const;
};

// Token vectors (scaled when ScaleEmbedding) plus position vectors, then the layer norm when
// NormalizeEmbedding.
class Embeddings final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  // The model's token table; stored empty, bound by the loader.
  mirel::nn::embedding::Shared SharedEmbeddings;
  std::shared_ptr<bart::PositionalEncoder> PositionalEncoder;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;
  // sqrt(DModel) when ScaleEmbedding, else null.
  mirel::nn::BufferPtr ScaleFactor;
  bart::Config Config;

  // One row per id, the first at position `first`. Errors: an unbound token table, an id outside
  // the vocabulary, a position past the table (ErrInputTooLong).
  common::Result<TensorPtr> EncodeRows(std::span<const int> ids, int first) const;
  // The same with an explicit position for each id.
  common::Result<TensorPtr> EncodeAt(std::span<const int> ids, std::span<const int> positions) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("SharedEmbeddings", SharedEmbeddings);
    a("PositionalEncoder", PositionalEncoder);
    a("Norm", Norm);
    a("ScaleFactor", ScaleFactor);
    a("Config", Config);
  }
  // Read from a model file: the position table matches Config (width, positions, offset), and the
  // norm and the scale factor are present where Config applies them, of the model's width.
  common::Status Validate() const;
};

// ----- Encoder and decoder ---------------------------------------------------------------------

class EncoderLayer final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<ResidualNormSelfAttention> SelfAttention;
  std::shared_ptr<ResidualNormFeedForward> FF;
  bart::Config Config;

  TensorPtr Forward(const TensorPtr& x) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("SelfAttention", SelfAttention);
    a("FF", FF);
    a("Config", Config);
  }
  // Read from a model file: both blocks present, of Config's width.
  common::Status Validate() const;
};

// The self-attention and cross-attention caches of one decoder layer.
using LayerCache = std::pair<mha::Cache, mha::Cache>;

// Empty, or one pair per decoder layer.
struct Cache {
  std::vector<LayerCache> Layers;
  // The pair of layer i; an empty pair when the cache is empty.
  LayerCache Layer(std::size_t i) const { return Layers.empty() ? LayerCache{} : Layers[i]; }
};

class DecoderLayer final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<ResidualNormSelfAttention> SelfAttention;
  std::shared_ptr<ResidualNormCrossAttention> CrossAttention;
  std::shared_ptr<ResidualNormFeedForward> FF;
  bart::Config Config;

  std::pair<TensorPtr, LayerCache> Forward(const TensorPtr& x, const TensorPtr& e,
                                           const LayerCache& cache) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("SelfAttention", SelfAttention);
    a("CrossAttention", CrossAttention);
    a("FF", FF);
    a("Config", Config);
  }
  // Read from a model file: the three blocks present, of Config's width.
  common::Status Validate() const;
};

class Encoder final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bart::Embeddings> Embeddings;
  mirel::nn::ModuleList<EncoderLayer> Layers;
  // Applied only when FinalLayerNorm.
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> LayerNorm;
  bart::Config Config;

  // The encoder states of the ids, one row per id.
  common::Result<TensorPtr> Encode(std::span<const int> ids) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Embeddings", Embeddings);
    a("Layers", Layers);
    a("LayerNorm", LayerNorm);
    a("Config", Config);
  }
  // Read from a model file: the embeddings and every layer present, of Config's width; the final
  // norm too when Config applies it.
  common::Status Validate() const;
};

class Decoder final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bart::Embeddings> Embeddings;
  mirel::nn::ModuleList<DecoderLayer> Layers;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> LayerNorm;
  bart::Config Config;

  // The decoder states of the ids (one row per id, the first at position cur_len - 1) over the
  // encoder states e, and the new cache. The given cache is not changed.
  common::Result<std::pair<TensorPtr, Cache>> Decode(const TensorPtr& e, std::span<const int> ids,
                                                     int cur_len, const Cache& cache) const;
  // The decoder states of the whole sequence ids from the first position over e, without a
  // cache: each layer's keys and values are dropped with the layer.
  common::Result<TensorPtr> DecodeAll(const TensorPtr& e, std::span<const int> ids) const;
  // One token for each of several sequences over the same encoder states: token i sits at
  // position positions[i] and continues caches[i]. Row i of the result and cache i of the list
  // are what Decode gives for that token alone; every weight is read once for all of them.
  common::Result<std::pair<TensorPtr, std::vector<Cache>>> DecodeBatch(
      const TensorPtr& e, std::span<const int> ids, std::span<const int> positions,
      const std::vector<const Cache*>& caches) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Embeddings", Embeddings);
    a("Layers", Layers);
    a("LayerNorm", LayerNorm);
    a("Config", Config);
  }
  // Read from a model file: the embeddings and every layer present, of Config's width; the final
  // norm too when Config applies it.
  common::Status Validate() const;

 private:
  // Decode's layers; the new cache goes to next unless it is null.
  common::Result<TensorPtr> decodeLayers(const TensorPtr& e, std::span<const int> ids, int cur_len,
                                         const Cache& cache, Cache* next) const;
};

// ----- Models ----------------------------------------------------------------------------------

class Model final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  bart::Config Config;
  std::shared_ptr<bart::Encoder> Encoder;
  std::shared_ptr<bart::Decoder> Decoder;
  // The one token table, shared by the encoder's and the decoder's embeddings.
  std::shared_ptr<mirel::nn::embedding::Model> Embeddings;

  // Binds the encoder's and the decoder's token-table references to Embeddings (needed after
  // reading the record from a model file).
  void BindSharedEmbeddings();

  // Teacher-forced pass: the decoder states (one row per id) of the ids shifted right by one (the
  // last id first) over the encoder states of the ids. No ids is an error.
  common::Result<TensorPtr> ForwardRows(std::span<const int> ids) const;
  // The same states as column vectors.
  common::Result<std::vector<TensorPtr>> Forward(std::span<const int> ids) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Config", Config);
    a("Encoder", Encoder);
    a("Decoder", Decoder);
    a("Embeddings", Embeddings);
  }
  // Read from a model file: the parts that are present (a loader checks that all are) agree with
  // Config: the token table and the width of the encoder and the decoder.
  common::Status Validate() const;
};

struct ClassifierConfig {
  int InputSize = 0;
  int HiddenSize = 0;
  int OutputSize = 0;
  double PoolerDropout = 0;

  template <class A>
  void Fields(A& a) {
    a("InputSize", InputSize);
    a("HiddenSize", HiddenSize);
    a("OutputSize", OutputSize);
    a("PoolerDropout", PoolerDropout);
  }
};

// Linear, Tanh, linear on one state.
class Classifier final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  ClassifierConfig Config;
  mirel::nn::ModuleList<mirel::nn::StandardModel> Layers;

  TensorPtr Forward(const TensorPtr& x) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Config", Config);
    a("Layers", Layers);
  }
  // Read from a model file: the layers take vectors of Config.InputSize values.
  common::Status Validate() const;
};

class ModelForSequenceClassification final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bart::Model> Bart;
  std::shared_ptr<bart::Classifier> Classifier;

  // The NumLabels logits (a column) of the last state of the teacher-forced pass.
  common::Result<TensorPtr> Forward(std::span<const int> ids) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bart", Bart);
    a("Classifier", Classifier);
  }
  // Read from a model file: with both parts present, the classifier takes the model's states.
  common::Status Validate() const;
};

struct DecodingInput {
  std::vector<int> InputIDs;
  int CurLen = 0;
  bart::Cache Cache;
};

struct DecodingOutput {
  TensorPtr LogProbRaw;                  // the log-softmax (a column of VocabSize)
  mirel::mat::MatrixPtr LogProbValue;    // the score processor's result on its value
  bart::Cache NextCache;
};

// One decoding step for several beams: outputs in input order, or the first error.
using DecodingStep =
    std::function<common::Result<std::vector<DecodingOutput>>(const std::vector<DecodingInput>&)>;

class ModelForConditionalGeneration final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bart::Model> Bart;
  // DModel to VocabSize.
  std::shared_ptr<mirel::nn::linear::Model> Projection;
  // VocabSize x 1: 0 except -inf at PadTokenID / -inf except 0 at EosTokenID.
  mirel::nn::BufferPtr PadMask;
  mirel::nn::BufferPtr EosMask;

  // Encodes the ids once and returns the step that gives, for each input (its last token, the
  // sequence length and its parent's cache), the log-probabilities of the next token after the
  // processor (null: none) and the new cache. With `adjust`, the padding token never gets a
  // finite score and, when CurLen is MaxLength - 1, only the end token does. Inputs of one token
  // each (as beam search passes them) are decoded together, one row per input, so that each
  // weight is read once per step; the scores of each input are then computed in a task of its
  // own beside the caller. Inputs of several tokens are decoded each in its own task.
  common::Result<DecodingStep> DecodingFunc(std::span<const int> encoder_ids,
                                            generationutils::ScoreProcessor processor,
                                            bool adjust) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bart", Bart);
    a("Projection", Projection);
    a("PadMask", PadMask);
    a("EosMask", EosMask);
  }
  // Read from a model file: with both parts present, the projection maps the model's states to
  // one logit per token of the vocabulary, and both masks hold one value per token, of the token
  // table's element width.
  common::Status Validate() const;
};

// The decoding of one input by beam search: the model's decoding step over the input's encoder
// states, and the cache of each beam from one step to the next. Refers to the model, which must
// outlive it; one decoding at a time.
class DecodingSession {
 public:
  // Encodes the ids once (as DecodingFunc, with the same processor and `adjust`) and holds an
  // empty cache for each of `beams` beams (at least one).
  static common::Result<DecodingSession> Start(const ModelForConditionalGeneration& model,
                                               std::span<const int> encoder_ids,
                                               generationutils::ScoreProcessor processor,
                                               bool adjust, int beams);

  // One step of a beam search, as a generationutils::PredictFunc: sequence i continues the cache
  // of beam last_beam_indices[i] (an empty one for an index outside the beams) and feeds its last
  // token; all sequences go through one decoding step (see DecodingFunc), whose new caches are the
  // beams' caches for the next step. Returns the processed scores of each sequence, in order. A
  // sequence past the number of beams is decoded from an empty cache and keeps none.
  common::Result<std::vector<mirel::mat::MatrixPtr>> Next(
      const std::vector<std::vector<int>>& sequences, const std::vector<int>& last_beam_indices);

 private:
  DecodingSession(DecodingStep step, std::size_t beams) : step_(std::move(step)), caches_(beams) {}

  DecodingStep step_;
  std::vector<Cache> caches_;
};

// ----- Constructors (zero weights; the position tables hold sinusoids) --------------------------

template <mirel::mat::float_::Width T>
std::shared_ptr<Model> New(const Config& config);
template <mirel::mat::float_::Width T>
std::shared_ptr<PositionalEncoder> NewPositionalEncoder(const PositionalEncoderConfig& config);
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForConditionalGeneration> NewModelForConditionalGeneration(
    std::shared_ptr<Model> bart);
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForSequenceClassification> NewModelForSequenceClassification(
    std::shared_ptr<Model> bart);

// Sizes, head counts, the activation name and the special ids that the constructors need: an
// error naming the first that cannot be built. Part of the checks of stored settings
// (CheckSettings, settings.h), and defined with them.
common::Status CheckConfig(const Config& config);

}  // namespace draventa::models::bart
