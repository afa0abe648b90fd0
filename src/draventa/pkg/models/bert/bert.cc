/*
 * Builds, runs and checks BERT encoder models and their task heads. In a forward pass, word pieces
 * become rows through Embeddings: the sum of word, position and token-type rows, a layer norm and,
 * where the embedding size differs from the hidden size, a projection. The Encoder's layers each
 * apply a self-attention block and then a feed-forward block, each a residual add followed by a
 * norm. The task heads then read the encoded vectors. The list forms of each part stack their
 * vectors and go through the row forms. Validate methods check a record read from a model file
 * against its Config, so that a mismatched file fails at load rather than in a forward pass.
 * Constructors are templates on the value width, built here for float and double.
 */
#include "draventa/pkg/models/bert/bert.h"

#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/ag/ag.h"

namespace draventa::models::bert {
namespace {

namespace nn = mirel::nn;
namespace ag = mirel::ag;
using nn::activation::Activation;

// The lambda runs once, during static initialization, and registers each type under its "bert."
// name; the bool only gives it something to initialize and is not read in this file.
const bool kRegistered = [] {
  nn::Register<Model>("bert.Model");
  nn::Register<ModelForMaskedLM>("bert.ModelForMaskedLM");
  nn::Register<ModelForQuestionAnswering>("bert.ModelForQuestionAnswering");
  nn::Register<ModelForSequenceClassification>("bert.ModelForSequenceClassification");
  nn::Register<ModelForSequenceEncoding>("bert.ModelForSequenceEncoding");
  nn::Register<ModelForTokenClassification>("bert.ModelForTokenClassification");
  nn::Register<Encoder>("bert.Encoder");
  nn::Register<EncoderLayer>("bert.EncoderLayer");
  nn::Register<FeedForwardBlock>("bert.FeedForwardBlock");
  nn::Register<Pooler>("bert.Pooler");
  nn::Register<SelfAttentionBlock>("bert.SelfAttentionBlock");
  return true;
}();

// A projection is needed just when the two sizes differ: 128-value embeddings with a hidden size
// of 768 need one, and 768 with 768 do not.
bool UseProjection(const Config& c) { return c.EmbeddingsSize != c.HiddenSize; }

}  // namespace

// The error is built once, on the first call, and every later call returns that same object.
const common::Error& ErrInvalidPoolingStrategy() {
  static const common::Error err("bert: invalid pooling strategy");
  return err;
}

// ----- Forward operations ----------------------------------------------------------------------

std::vector<TensorPtr> Embeddings::EncodeTokens(const std::vector<std::string>& pieces) const {
  // One row view per piece; an empty list gives whatever RowViews makes of the null from
  // EncodeRows.
  return ag::RowViews(EncodeRows(pieces));
}

TensorPtr Embeddings::EncodeRows(const std::vector<std::string>& pieces) const {
  const int n = static_cast<int>(pieces.size());
  // With no pieces there is nothing to stack, so the result is null; the Model methods test for
  // emptiness before calling.
  if (n == 0) return nullptr;
  std::vector<int> ids(pieces.size());
  std::vector<int> positions(pieces.size());
  for (int i = 0; i < n; ++i) {
    ids[i] = static_cast<int>(Vocab->MustID(pieces[i]));
    // A piece's position is its index in the list, so the i-th piece reads row i of the position
    // table.
    positions[i] = i;
  }
  std::vector<TensorPtr> words = Tokens->MustEncode(ids);
  std::vector<TensorPtr> pos = Positions->MustEncode(positions);

  // The token type moves on by one after each "[SEP]" that is not the last piece.
  std::vector<int> types(pieces.size());
  // Example: [CLS] a [SEP] b [SEP] gives types 0 0 0 1 1. A type is written before the test, so
  // each [SEP] keeps the type of the segment it closes.
  for (int j = 0, type = 0; j < n; ++j) {
    types[j] = type;
    if (pieces[j] == "[SEP]") ++type;
  }
  std::vector<TensorPtr> type_rows = TokenTypes->MustEncode(types);
  // All three stacks have one row per piece and EmbeddingsSize columns, so they add element by
  // element.
  TensorPtr sums = ag::Add(ag::Add(ag::Stack(words), ag::Stack(pos)), ag::Stack(type_rows));
  TensorPtr rows = Norm->ForwardRows(sums);
  // Maps each row from EmbeddingsSize to HiddenSize values, so the encoder always receives
  // hidden-size rows.
  if (Projector != nullptr) rows = Projector->ForwardRows(rows);
  return rows;
}

// The list forms below compute through the row forms: the vectors of a sentence are stacked
// into one matrix, so that each weight is read once per sentence rather than once per vector.
// An empty list gives an empty result.

std::vector<TensorPtr> SelfAttentionBlock::Forward(const std::vector<TensorPtr>& xs) const {
  if (xs.empty()) return {};
  return ag::RowViews(ForwardRows(ag::Stack(xs)));
}

TensorPtr SelfAttentionBlock::ForwardRows(const TensorPtr& x) const {
  // Post-norm residual: the attention output is added to its own input before the norm, so the
  // attention must keep the width of x.
  return Norm->ForwardRows(ag::Add(Attention->ForwardRows(x), x));
}

std::vector<TensorPtr> FeedForwardBlock::Forward(const std::vector<TensorPtr>& xs) const {
  if (xs.empty()) return {};
  return ag::RowViews(ForwardRows(ag::Stack(xs)));
}

TensorPtr FeedForwardBlock::ForwardRows(const TensorPtr& x) const {
  // The same residual shape for the MLP, whose output width must equal its input width, as
  // FeedForwardBlock::Validate requires.
  return Norm->ForwardRows(ag::Add(MLP.ForwardRows(x), x));
}

std::vector<TensorPtr> EncoderLayer::Forward(const std::vector<TensorPtr>& xs) const {
  if (xs.empty()) return {};
  return ag::RowViews(ForwardRows(ag::Stack(xs)));
}

TensorPtr EncoderLayer::ForwardRows(const TensorPtr& x) const {
  // Attention first, then the feed-forward block, on the same stacked matrix.
  return FF->ForwardRows(SelfAttention->ForwardRows(x));
}

std::vector<TensorPtr> Encoder::Encode(std::vector<TensorPtr> xs) const {
  if (xs.empty()) return {};
  return ag::RowViews(EncodeRows(ag::Stack(xs)));
}

// The layers run in their stored order, each on the previous one's output.
TensorPtr Encoder::EncodeRows(TensorPtr x) const { return Layers.ForwardRows(std::move(x)); }

// The pooler reads one vector; callers pass the first encoded vector, the [CLS] position, and get
// a hidden-size vector through the linear layer and tanh.
TensorPtr Pooler::Forward(const TensorPtr& x) const { return Model.Forward({x})[0]; }

std::vector<TensorPtr> Model::EncodeTokens(const std::vector<std::string>& pieces) const {
  if (pieces.empty()) return {};
  // The empty test comes first, because Embeddings::EncodeRows would give null for no pieces.
  return ag::RowViews(Encoder->EncodeRows(Embeddings->EncodeRows(pieces)));
}

TensorPtr Model::EncodeRows(const std::vector<std::string>& pieces) const {
  if (pieces.empty()) return nullptr;
  return Encoder->EncodeRows(Embeddings->EncodeRows(pieces));
}

common::Result<TensorPtr> ModelForSequenceEncoding::Pool(const std::vector<TensorPtr>& encoded,
                                                         PoolingStrategyType strategy) const {
  // Empty input with one of the four strategies fails here, before encoded[0] or a mean over
  // nothing is reached. A strategy outside them falls through to the invalid-strategy error.
  if (encoded.empty() && strategy >= PoolerPooling && strategy <= AverageMaximumPooling) {
    return common::Error("bert: no vectors to pool");
  }
  switch (strategy) {
    case PoolerPooling:
      // Pools through the first vector only.
      return Bert->Pooler->Forward(encoded[0]);
    case AveragePooling:
      return ag::Mean(encoded);
    case MaximumPooling:
      return ag::Maximum(encoded);
    case AverageMaximumPooling:
      // The mean and the maximum are concatenated, so the result has twice the hidden size: 1536
      // values for 768.
      return ag::Concat({ag::Mean(encoded), ag::Maximum(encoded)});
  }
  return ErrInvalidPoolingStrategy();
}

common::Result<TensorPtr> ModelForSequenceEncoding::Encode(const std::vector<std::string>& pieces,
                                                           PoolingStrategyType strategy) const {
  // The strategy is tested first, so empty input with a bad strategy reports the strategy and not
  // the missing vectors.
  if (strategy < PoolerPooling || strategy > AverageMaximumPooling)
    return ErrInvalidPoolingStrategy();
  // Pool then fails with "bert: no vectors to pool".
  if (pieces.empty()) return Pool({}, strategy);
  return Pool(Bert->EncodeTokens(pieces), strategy);
}

TensorPtr ModelForSequenceClassification::Classify(const std::vector<std::string>& pieces) const {
  // The classifier needs the first encoded vector, so an empty list stops the program rather than
  // returning an error.
  if (pieces.empty()) common::Panic("bert: no word pieces to classify");
  std::vector<TensorPtr> encoded = Bert->EncodeTokens(pieces);
  // One logits vector for the whole sequence, from the pooled [CLS] vector.
  return Classifier->Forward({Bert->Pooler->Forward(encoded[0])})[0];
}

std::vector<TensorPtr> ModelForTokenClassification::Classify(
    const std::vector<std::string>& pieces) const {
  // One logits vector per piece, in piece order.
  return Classifier->Forward(Bert->EncodeTokens(pieces));
}

TensorPtr ModelForTokenClassification::ClassifyRows(const TensorPtr& encoded) const {
  return Classifier->ForwardRows(encoded);
}

TensorPtr ModelForQuestionAnswering::AnswerRows(const std::vector<std::string>& pieces) const {
  if (pieces.empty()) return nullptr;
  return Classifier->ForwardRows(Bert->EncodeRows(pieces));
}

AnswerLogits ModelForQuestionAnswering::Answer(const std::vector<std::string>& pieces) const {
  std::vector<TensorPtr> logits = Classifier->Forward(Bert->EncodeTokens(pieces));
  AnswerLogits out;
  out.starts.reserve(logits.size());
  out.ends.reserve(logits.size());
  for (const TensorPtr& l : logits) {
    // Each piece's logits vector has two rows: row 0 is its start logit and row 1 its end logit.
    // ModelForQuestionAnswering::Validate requires exactly these 2 outputs.
    out.starts.push_back(ag::At(l, mirel::mat::Indices{0, 0}));
    out.ends.push_back(ag::At(l, mirel::mat::Indices{1, 0}));
  }
  return out;
}

std::map<int, TensorPtr> ModelForMaskedLM::Predict(const std::vector<std::string>& pieces) const {
  std::vector<TensorPtr> encoded = Bert->EncodeTokens(pieces);
  for (const TensorPtr& v : encoded) v->Value();  // every vector computed
  std::map<int, TensorPtr> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Only [MASK] pieces get a prediction, keyed by their index: [CLS] a [MASK] [SEP] yields the
    // single key 2.
    if (pieces[i] != "[MASK]") continue;
    out[static_cast<int>(i)] = Layers.Forward({encoded[i]})[0];
  }
  return out;
}

// ----- Checks of records read from a model file ----------------------------------------------
//
// A record that a forward pass cannot take would stop the program there; read from a damaged
// model file, it fails to load instead. The layers have passed their own checks already (a record
// is checked once its fields are read).

namespace {

// The first dimension of the norm's weight is taken as the norm's size.
int NormSize(const nn::normalization::layernorm::Model& n) { return n.W->Shape()[0]; }

// The tables of `e` against the configuration `c`, and the width of its vectors against the
// hidden size.
common::Status CheckEmbeddings(const Embeddings& e, const Config& c) {
  // Each table is paired with the row count and the key of the configuration that it must match,
  // so one loop can check all three and name the key.
  const struct {
    const char* name;
    const nn::embedding::Model& table;
    int rows;
    const char* key;
  } tables[] = {
      {"word", *e.Tokens, c.VocabSize, "vocab_size"},
      {"position", *e.Positions, c.MaxPositionEmbeddings, "max_position_embeddings"},
      {"token-type", *e.TokenTypes, c.TypeVocabSize, "type_vocab_size"},
  };
  for (const auto& t : tables) {
    // A table must have exactly the configured rows and EmbeddingsSize values per row.
    if (t.table.Size != t.rows || t.table.Dim != c.EmbeddingsSize) {
      return common::Error(common::Sprintf(
          "bert: the %s table has %d rows of %d values; \"%s\" is %d and \"embeddings_size\" %d",
          t.name, t.table.Size, t.table.Dim, t.key, t.rows, c.EmbeddingsSize));
    }
  }
  // The vocabulary may have fewer terms than the word table has rows, but not more.
  if (e.Vocab->Size() > static_cast<std::size_t>(e.Tokens->Size)) {
    return common::Error(
        common::Sprintf("bert: the vocabulary holds %zu terms and the word table %d rows",
                        e.Vocab->Size(), e.Tokens->Size));
  }
  if (NormSize(*e.Norm) != c.EmbeddingsSize) {
    return common::Error(common::Sprintf(
        "bert: the embeddings' layer normalization has size %d; \"embeddings_size\" is %d",
        NormSize(*e.Norm), c.EmbeddingsSize));
  }
  // No projector is allowed only when the sizes agree, the same rule as UseProjection at
  // construction.
  if (e.Projector == nullptr) {
    if (c.EmbeddingsSize != c.HiddenSize) {
      return common::Error(
          common::Sprintf("bert: no projection from \"embeddings_size\" %d to \"hidden_size\" %d",
                          c.EmbeddingsSize, c.HiddenSize));
    }
  } else {
    const auto w = e.Projector->W->Shape();
    // The weight is laid out as [outputs, inputs]: w[0] must be the hidden size and w[1] the
    // embedding size.
    if (w[1] != c.EmbeddingsSize || w[0] != c.HiddenSize) {
      return common::Error(common::Sprintf(
          "bert: the embeddings' projection maps %d values to %d; \"embeddings_size\" is %d and "
          "\"hidden_size\" %d",
          w[1], w[0], c.EmbeddingsSize, c.HiddenSize));
    }
  }
  return common::OkStatus();
}

common::Status CheckLayerSize(const EncoderLayer& l, int hidden) {
  // A layer's blocks have the size of their norms (their own checks).
  const int size = NormSize(*l.SelfAttention->Norm);
  // Both blocks of the layer must have the hidden size.
  if (size != hidden || NormSize(*l.FF->Norm) != hidden) {
    return common::Error(
        common::Sprintf("bert: an encoder layer of sizes %d and %d; \"hidden_size\" is %d", size,
                        NormSize(*l.FF->Norm), hidden));
  }
  return common::OkStatus();
}

// The input width of a classifier head against the hidden size.
common::Status CheckClassifier(const nn::linear::Model& classifier, int hidden) {
  // The weight's second dimension is the classifier's input width.
  const int in = classifier.W->Shape()[1];
  if (in != hidden) {
    return common::Error(
        common::Sprintf("bert: the classifier takes %d values; \"hidden_size\" is %d", in, hidden));
  }
  return common::OkStatus();
}

}  // namespace

// The parts are tested for null first, because CheckEmbeddings dereferences each of them.
common::Status Embeddings::Validate() const {
  if (Vocab == nullptr) return common::Error("bert: the embeddings have no vocabulary");
  if (Tokens == nullptr || Positions == nullptr || TokenTypes == nullptr) {
    return common::Error("bert: the embeddings lack the word, position or token-type table");
  }
  if (Norm == nullptr) return common::Error("bert: the embeddings have no layer normalization");
  return CheckEmbeddings(*this, Config);
}

common::Status SelfAttentionBlock::Validate() const {
  if (Attention == nullptr || Norm == nullptr) {
    return common::Error("bert: the self-attention block lacks its attention or its norm");
  }
  // The residual add in ForwardRows needs the attention and the norm to have one size.
  if (Attention->Size() != NormSize(*Norm)) {
    return common::Error(common::Sprintf("bert: attention of size %d with a norm of size %d",
                                         Attention->Size(), NormSize(*Norm)));
  }
  // Every vector attends to the whole sequence here, so any head with a causal mask is refused.
  for (const auto& head : Attention->Heads) {
    if (head->Config.UseCausalMask) {
      return common::Error("bert: an attention head with a causal mask");
    }
  }
  return common::OkStatus();
}

common::Status FeedForwardBlock::Validate() const {
  if (Norm == nullptr) return common::Error("bert: the feed-forward block has no norm");
  const int size = NormSize(*Norm);
  // RowWidth gives the MLP's output width for inputs of the norm's size, or the error of the first
  // layer that cannot take them.
  auto out = MLP.RowWidth(size);
  if (!out.ok()) return common::Error::Wrap("bert: the feed-forward block's MLP", out.error());
  // The output must come back to the norm's size for the residual add.
  if (*out != size) {
    return common::Error(common::Sprintf(
        "bert: the feed-forward block's MLP gives %d values; its norm has size %d", *out, size));
  }
  return common::OkStatus();
}

common::Status EncoderLayer::Validate() const {
  if (SelfAttention == nullptr || FF == nullptr) {
    return common::Error("bert: an encoder layer lacks its self-attention or feed-forward block");
  }
  // The layer checks its own blocks against the hidden size of its own Config.
  return CheckLayerSize(*this, Config.HiddenSize);
}

common::Status Encoder::Validate() const {
  for (std::size_t i = 0; i < Layers.size(); ++i) {
    // A missing layer is reported with its index before CheckLayerSize would dereference it.
    if (Layers[i] == nullptr) {
      return common::Error(common::Sprintf("bert: encoder layer %zu is missing", i));
    }
    RETURN_IF_ERROR(CheckLayerSize(*Layers[i], Config.HiddenSize));
  }
  return common::OkStatus();
}

// Checks the parts present against the model's own Config and skips those that are null. The part
// records may carry configs of their own, so the sizes are checked again here.
common::Status Model::Validate() const {
  const int hidden = Config.HiddenSize;
  if (Embeddings != nullptr) RETURN_IF_ERROR(CheckEmbeddings(*Embeddings, Config));
  if (Encoder != nullptr) {
    for (const auto& layer : Encoder->Layers) RETURN_IF_ERROR(CheckLayerSize(*layer, hidden));
  }
  if (Pooler != nullptr) {
    // The pooler has to map hidden-size vectors to hidden-size vectors.
    auto out = Pooler->Model.RowWidth(hidden);
    if (!out.ok()) return common::Error::Wrap("bert: the pooler", out.error());
    if (*out != hidden) {
      return common::Error(
          common::Sprintf("bert: the pooler gives %d values; \"hidden_size\" is %d", *out, hidden));
    }
  }
  return common::OkStatus();
}

common::Status ModelForSequenceClassification::Validate() const {
  // A record with either part missing passes this check.
  if (Bert == nullptr || Classifier == nullptr) return common::OkStatus();
  return CheckClassifier(*Classifier, Bert->Config.HiddenSize);
}

common::Status ModelForTokenClassification::Validate() const {
  if (Bert == nullptr || Classifier == nullptr) return common::OkStatus();
  return CheckClassifier(*Classifier, Bert->Config.HiddenSize);
}

common::Status ModelForQuestionAnswering::Validate() const {
  if (Bert == nullptr || Classifier == nullptr) return common::OkStatus();
  RETURN_IF_ERROR(CheckClassifier(*Classifier, Bert->Config.HiddenSize));
  const int out = Classifier->W->Shape()[0];
  // Answer reads exactly two rows per piece, so any other output count is refused.
  if (out != 2) {
    return common::Error(
        common::Sprintf("bert: the question-answering head gives %d logits, not 2", out));
  }
  return common::OkStatus();
}

common::Status ModelForMaskedLM::Validate() const {
  if (Bert == nullptr) return common::OkStatus();
  // The masked-LM layers need only accept hidden-size rows; the width they give is not compared
  // here.
  auto out = Layers.RowWidth(Bert->Config.HiddenSize);
  if (!out.ok()) return common::Error::Wrap("bert: the masked-LM layers", out.error());
  return common::OkStatus();
}

// ----- Constructors ----------------------------------------------------------------------------

template <mirel::mat::float_::Width T>
std::shared_ptr<Model> New(const Config& config) {
  // Each part is built from the same configuration, and a copy of it is kept on the model.
  auto m = std::make_shared<Model>();
  m->Embeddings = NewEmbeddings<T>(config);
  m->Encoder = NewEncoder<T>(config);
  m->Pooler = NewPooler<T>(config);
  m->Config = config;
  return m;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<Embeddings> NewEmbeddings(const Config& config) {
  auto e = std::make_shared<Embeddings>();
  // A projector only when the sizes differ, so the result passes Embeddings::Validate.
  if (UseProjection(config))
    e->Projector = nn::linear::New<T>(config.EmbeddingsSize, config.HiddenSize);
  e->Tokens = nn::embedding::New<T>(config.VocabSize, config.EmbeddingsSize);
  e->Positions = nn::embedding::New<T>(config.MaxPositionEmbeddings, config.EmbeddingsSize);
  e->TokenTypes = nn::embedding::New<T>(config.TypeVocabSize, config.EmbeddingsSize);
  e->Norm = nn::normalization::layernorm::New<T>(config.EmbeddingsSize, kLayerNormEps);
  e->Config = config;
  return e;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<Encoder> NewEncoder(const Config& config) {
  auto e = std::make_shared<Encoder>();
  // NumHiddenLayers separate layers are built, each with weights of its own.
  for (int i = 0; i < config.NumHiddenLayers; ++i) e->Layers.push_back(NewEncoderLayer<T>(config));
  e->Config = config;
  return e;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<EncoderLayer> NewEncoderLayer(const Config& config) {
  auto l = std::make_shared<EncoderLayer>();
  l->SelfAttention = NewSelfAttentionBlock<T>(config.HiddenSize, config.NumAttentionHeads);
  const Activation act = nn::activation::MustParseActivation(config.HiddenAct);
  l->FF = NewFeedForwardBlock<T>(config.HiddenSize, config.IntermediateSize, act);
  l->Config = config;
  return l;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<SelfAttentionBlock> NewSelfAttentionBlock(int size, int heads) {
  auto b = std::make_shared<SelfAttentionBlock>();
  b->Attention = nn::attention::multiheadattention::New<T>(size, heads, false, false);
  b->Norm = nn::normalization::layernorm::New<T>(size, kLayerNormEps);
  return b;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<FeedForwardBlock> NewFeedForwardBlock(int size, int intermediate_size,
                                                      Activation activation) {
  auto b = std::make_shared<FeedForwardBlock>();
  // The MLP widens from size to intermediate_size, applies the activation and narrows back to
  // size, so it gives the residual add in ForwardRows the width it needs.
  b->MLP.push_back(nn::linear::New<T>(size, intermediate_size));
  b->MLP.push_back(nn::activation::New(activation));
  b->MLP.push_back(nn::linear::New<T>(intermediate_size, size));
  b->Norm = nn::normalization::layernorm::New<T>(size, kLayerNormEps);
  return b;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<Pooler> NewPooler(const Config& config) {
  auto p = std::make_shared<Pooler>();
  // A hidden-to-hidden linear layer followed by tanh, matching the hidden-to-hidden check in
  // Model::Validate.
  p->Model.push_back(nn::linear::New<T>(config.HiddenSize, config.HiddenSize));
  p->Model.push_back(nn::activation::New(nn::activation::Tanh));
  return p;
}

std::shared_ptr<ModelForSequenceEncoding> NewModelForSequenceEncoding(std::shared_ptr<Model> bert) {
  auto m = std::make_shared<ModelForSequenceEncoding>();
  m->Bert = std::move(bert);
  return m;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForMaskedLM> NewModelForMaskedLM(std::shared_ptr<Model> bert) {
  auto m = std::make_shared<ModelForMaskedLM>();
  const Config& c = bert->Config;
  // Hidden to hidden, the activation, a norm, then hidden to VocabSize: one score per vocabulary
  // term for each masked piece.
  m->Layers.push_back(nn::linear::New<T>(c.HiddenSize, c.HiddenSize));
  m->Layers.push_back(nn::activation::New(nn::activation::MustParseActivation(c.HiddenAct)));
  m->Layers.push_back(nn::normalization::layernorm::New<T>(c.HiddenSize, kLayerNormEps));
  m->Layers.push_back(nn::linear::New<T>(c.HiddenSize, c.VocabSize));
  m->Bert = std::move(bert);
  return m;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForQuestionAnswering> NewModelForQuestionAnswering(
    std::shared_ptr<Model> bert) {
  auto m = std::make_shared<ModelForQuestionAnswering>();
  // Two outputs, the start and end logits that Answer reads from rows 0 and 1.
  m->Classifier = nn::linear::New<T>(bert->Config.HiddenSize, 2);
  m->Bert = std::move(bert);
  return m;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForSequenceClassification> NewModelForSequenceClassification(
    std::shared_ptr<Model> bert) {
  auto m = std::make_shared<ModelForSequenceClassification>();
  // One output per entry of ID2Label: a map of 3 labels gives 3 logits. The same rule sizes the
  // token classifier below.
  m->Classifier =
      nn::linear::New<T>(bert->Config.HiddenSize, static_cast<int>(bert->Config.ID2Label.size()));
  m->Bert = std::move(bert);
  return m;
}

template <mirel::mat::float_::Width T>
std::shared_ptr<ModelForTokenClassification> NewModelForTokenClassification(
    std::shared_ptr<Model> bert) {
  auto m = std::make_shared<ModelForTokenClassification>();
  m->Classifier =
      nn::linear::New<T>(bert->Config.HiddenSize, static_cast<int>(bert->Config.ID2Label.size()));
  m->Bert = std::move(bert);
  return m;
}

// Explicit instantiations for each value width, so that other files can call these templates,
// which are defined only in this file.
#define DRAVENTA_BERT_INSTANTIATE(T)                                                             \
  template std::shared_ptr<Model> New<T>(const Config&);                                         \
  template std::shared_ptr<Embeddings> NewEmbeddings<T>(const Config&);                          \
  template std::shared_ptr<Encoder> NewEncoder<T>(const Config&);                                \
  template std::shared_ptr<EncoderLayer> NewEncoderLayer<T>(const Config&);                      \
  template std::shared_ptr<SelfAttentionBlock> NewSelfAttentionBlock<T>(int, int);               \
  template std::shared_ptr<FeedForwardBlock> NewFeedForwardBlock<T>(int, int, Activation);       \
  template std::shared_ptr<Pooler> NewPooler<T>(const Config&);                                  \
  template std::shared_ptr<ModelForMaskedLM> NewModelForMaskedLM<T>(std::shared_ptr<Model>);     \
  template std::shared_ptr<ModelForQuestionAnswering> NewModelForQuestionAnswering<T>(           \
      std::shared_ptr<Model>);                                                                   \
  template std::shared_ptr<ModelForSequenceClassification> NewModelForSequenceClassification<T>( \
      std::shared_ptr<Model>);                                                                   \
  template std::shared_ptr<ModelForTokenClassification> NewModelForTokenClassification<T>(       \
      std::shared_ptr<Model>);

DRAVENTA_BERT_INSTANTIATE(float)
DRAVENTA_BERT_INSTANTIATE(double)

}  // namespace draventa::models::bert
