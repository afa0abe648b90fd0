// The BERT encoder family: embeddings, encoder layers, pooler, the five task heads and the pooling
// of the encoder's vectors into one sentence vector. Every record is stored in the model file
// (mirel/nn/modelfile.h); the constructors build zero-filled records of element type T (32 or
// 64 bits), which the converter fills.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/config.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/mat/float/float.h"
#include "mirel/mat/matrix.h"
#include "mirel/nn/activation/activation.h"
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"
#include "mirel/nn/embedding/embedding.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/module.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"

namespace draventa::models::bert {

using mirel::mat::TensorPtr;

// The epsilon of every layer normalization of the family, whatever "layer_norm_eps" says.
inline constexpr double kLayerNormEps = 1e-5;

// How the encoder's vectors become one sentence vector.
enum PoolingStrategyType : int {
  PoolerPooling = 0,          // the pooler on the first ("[CLS]") vector
  AveragePooling = 1,         // element-wise mean of all vectors
  MaximumPooling = 2,         // element-wise maximum of all vectors
  AverageMaximumPooling = 3,  // the mean followed by the maximum (twice the hidden size)
};

// "bert: invalid pooling strategy".
const common::Error& ErrInvalidPoolingStrategy();

// The word, position and token-type tables, their layer normalization and, when the embeddings
// are narrower or wider than the encoder, the projection to the hidden size.
class Embeddings final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  // The word-piece vocabulary (set by the converter).
  std::shared_ptr<vocabulary::Vocabulary> Vocab;
  std::shared_ptr<mirel::nn::embedding::Model> Tokens;     // VocabSize x EmbeddingsSize
  std::shared_ptr<mirel::nn::embedding::Model> Positions;  // MaxPositionEmbeddings x EmbeddingsSize
  std::shared_ptr<mirel::nn::embedding::Model> TokenTypes;  // TypeVocabSize x EmbeddingsSize
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;
  // EmbeddingsSize to HiddenSize; null when the two are equal.
  std::shared_ptr<mirel::nn::linear::Model> Projector;
  bert::Config Config;

  // One vector per word piece: word row + position row + token-type row (the type moves on by
  // one after each "[SEP]"), normalized, then projected when a Projector is present. A piece
  // missing from Vocab, or more pieces than the position table has rows, stops the program.
  std::vector<TensorPtr> EncodeTokens(const std::vector<std::string>& pieces) const;
  // The same vectors as the rows of one matrix (pieces x width); null for no pieces.
  TensorPtr EncodeRows(const std::vector<std::string>& pieces) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Vocab", Vocab);
    a("Tokens", Tokens);
    a("Positions", Positions);
    a("TokenTypes", TokenTypes);
    a("Norm", Norm);
    a("Projector", Projector);
    a("Config", Config);
  }
  // Read from a model file: the vocabulary, the three tables, the layer normalization and (when
  // the widths differ) the projection are present and agree with Config; every id of the
  // vocabulary has a row in the word table.
  common::Status Validate() const;
};

// Multi-head self-attention with a residual connection and layer normalization (post-norm).
class SelfAttentionBlock final : public mirel::nn::StandardModel {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<mirel::nn::attention::multiheadattention::Model> Attention;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;

  std::vector<TensorPtr> Forward(const std::vector<TensorPtr>& xs) const override;
  // The same for vectors held as the rows of one matrix; the result has one row per input row.
  TensorPtr ForwardRows(const TensorPtr& x) const override;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Attention", Attention);
    a("Norm", Norm);
  }
  // Read from a model file: both parts present, of one size, and no head with a causal mask (the
  // row form takes none).
  common::Status Validate() const;
};

// Linear, activation, linear, with a residual connection and layer normalization (post-norm).
class FeedForwardBlock final : public mirel::nn::StandardModel {
 public:
  mirel::nn::Module Module;
  mirel::nn::ModuleList<mirel::nn::StandardModel> MLP;
  std::shared_ptr<mirel::nn::normalization::layernorm::Model> Norm;

  std::vector<TensorPtr> Forward(const std::vector<TensorPtr>& xs) const override;
  // The same for vectors held as the rows of one matrix; the result has one row per input row.
  TensorPtr ForwardRows(const TensorPtr& x) const override;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("MLP", MLP);
    a("Norm", Norm);
  }
  // Read from a model file: the norm is present and the MLP takes and gives vectors of its size.
  common::Status Validate() const;
};

class EncoderLayer final : public mirel::nn::StandardModel {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<SelfAttentionBlock> SelfAttention;
  std::shared_ptr<FeedForwardBlock> FF;
  bert::Config Config;

  std::vector<TensorPtr> Forward(const std::vector<TensorPtr>& xs) const override;
  // The same for vectors held as the rows of one matrix; the result has one row per input row.
  TensorPtr ForwardRows(const TensorPtr& x) const override;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("SelfAttention", SelfAttention);
    a("FF", FF);
    a("Config", Config);
  }
  // Read from a model file: both blocks present, of Config's hidden size.
  common::Status Validate() const;
};

class Encoder final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  mirel::nn::ModuleList<EncoderLayer> Layers;
  bert::Config Config;

  // The vectors through every layer in order.
  std::vector<TensorPtr> Encode(std::vector<TensorPtr> xs) const;
  // The same for vectors held as the rows of one matrix.
  TensorPtr EncodeRows(TensorPtr x) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Layers", Layers);
    a("Config", Config);
  }
  // Read from a model file: every layer present, of Config's hidden size.
  common::Status Validate() const;
};

// tanh(W·x + b) of one vector.
class Pooler final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  mirel::nn::ModuleList<mirel::nn::StandardModel> Model;  // linear, Tanh activation

  TensorPtr Forward(const TensorPtr& x) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Model", Model);
  }
};

// The bare encoder.
class Model final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Embeddings> Embeddings;
  std::shared_ptr<bert::Encoder> Encoder;
  std::shared_ptr<bert::Pooler> Pooler;
  bert::Config Config;

  // One HiddenSize vector per word piece (the pieces carry their own "[CLS]"/"[SEP]" markers).
  std::vector<TensorPtr> EncodeTokens(const std::vector<std::string>& pieces) const;
  // The same vectors as the rows of one matrix (pieces x HiddenSize); null for no pieces.
  TensorPtr EncodeRows(const std::vector<std::string>& pieces) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Embeddings", Embeddings);
    a("Encoder", Encoder);
    a("Pooler", Pooler);
    a("Config", Config);
  }
  // Read from a model file: the parts that are present (a loader checks that all are) agree with
  // Config: the tables, and vectors of the hidden size from the embeddings through every encoder
  // layer and the pooler.
  common::Status Validate() const;
};

class ModelForSequenceEncoding final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Model> Bert;

  // The sentence vector of the pieces by the strategy; ErrInvalidPoolingStrategy for a strategy
  // outside 0 to 3, and the error "bert: no vectors to pool" for no pieces at all.
  common::Result<TensorPtr> Encode(const std::vector<std::string>& pieces,
                                   PoolingStrategyType strategy) const;
  // The same pooling over vectors already encoded.
  common::Result<TensorPtr> Pool(const std::vector<TensorPtr>& encoded,
                                 PoolingStrategyType strategy) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bert", Bert);
  }
};

class ModelForSequenceClassification final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Model> Bert;
  std::shared_ptr<mirel::nn::linear::Model> Classifier;  // HiddenSize to the number of labels

  // The pooler on the first vector, then the classifier: one logit per label. No pieces at all
  // stop the program.
  TensorPtr Classify(const std::vector<std::string>& pieces) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bert", Bert);
    a("Classifier", Classifier);
  }
  // Read from a model file: with both parts present, the classifier takes the pooler's vectors.
  common::Status Validate() const;
};

class ModelForTokenClassification final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Model> Bert;
  std::shared_ptr<mirel::nn::linear::Model> Classifier;

  // One logit vector per piece.
  std::vector<TensorPtr> Classify(const std::vector<std::string>& pieces) const;
  // The classifier on the rows of an encoded matrix (pieces x HiddenSize): pieces x labels.
  TensorPtr ClassifyRows(const TensorPtr& encoded) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bert", Bert);
    a("Classifier", Classifier);
  }
  // Read from a model file: with both parts present, the classifier takes the encoder's vectors.
  common::Status Validate() const;
};

struct AnswerLogits {
  std::vector<TensorPtr> starts;  // one 1 x 1 tensor per piece
  std::vector<TensorPtr> ends;
};

class ModelForQuestionAnswering final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Model> Bert;
  std::shared_ptr<mirel::nn::linear::Model> Classifier;  // HiddenSize to 2 (start, end)

  AnswerLogits Answer(const std::vector<std::string>& pieces) const;
  // The same logits as one matrix of pieces x 2 (column 0 start, column 1 end); null for no
  // pieces.
  TensorPtr AnswerRows(const std::vector<std::string>& pieces) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bert", Bert);
    a("Classifier", Classifier);
  }
  // Read from a model file: with both parts present, the classifier takes the encoder's vectors
  // and gives the two logits.
  common::Status Validate() const;
};

class ModelForMaskedLM final : public mirel::nn::Model {
 public:
  mirel::nn::Module Module;
  std::shared_ptr<bert::Model> Bert;
  // linear HiddenSize to HiddenSize, activation "hidden_act", layer normalization, linear to
  // VocabSize.
  mirel::nn::ModuleList<mirel::nn::StandardModel> Layers;

  // The position of each "[MASK]" piece to its VocabSize logits.
  std::map<int, TensorPtr> Predict(const std::vector<std::string>& pieces) const;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Bert", Bert);
    a("Layers", Layers);
  }
  // Read from a model file: with both parts present, the layers take the encoder's vectors.
  common::Status Validate() const;
};

// ----- Constructors (zero weights) -----------------------------------------------------------

template <mirel::mat::float_::Width T>
std::shared_ptr<Model> New(const Config& config);
template <mirel::mat::float_::Width T>
std::shared_ptr<Embeddings> NewEmbeddings(const Config& config);
template <mirel::mat::float_::Width T>
std::shared_ptr<Encoder> NewEncoder(const Config& config);
// Stops the program for an unknown "hidden_act".
template <mirel::mat::float_::Width T>
std::shared_ptr<EncoderLayer> NewEncoderLayer(const Config& config);
template <mirel::mat::float_::Width T>
std::shared_ptr<SelfAttentionBlock> NewSelfAttentionBlock(int size, int heads);
template <mirel::mat::float_::Width T>
std::shared_ptr<FeedForwardBlock> NewFeedForwardBlock(int size, int intermediate_size,
                                                      mirel::nn::activation::Activation activation);
template <mirel::mat::float_::Width T>
std::shared_ptr<Pooler> NewPooler(const Config& config);

std::shared_ptr<ModelForSequenceEncoding> NewModelForSequenceEncoding(std::shared_ptr<Model> bert);
// Its activation is "hidden_act" of the model's Config (an unknown name stops the program).
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForMaskedLM> NewModelForMaskedLM(std::shared_ptr<Model> bert);
// A 2-output classifier.
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForQuestionAnswering> NewModelForQuestionAnswering(
    std::shared_ptr<Model> bert);
// A classifier with one output per "id2label" entry.
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForSequenceClassification> NewModelForSequenceClassification(
    std::shared_ptr<Model> bert);
template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForTokenClassification> NewModelForTokenClassification(
    std::shared_ptr<Model> bert);

}  // namespace draventa::models::bert
