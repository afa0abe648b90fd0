/*
 * Tests the BERT records built from one tiny configuration: the shapes that New and the head
 * builders give, pooling errors, masked-token prediction, model-file round trips, token types
 * switching at a separator, and the checks that refuse damaged records when they load. TinyConfig
 * and TinyModel build a one-layer, two-head model of hidden size 4 over a five-term vocabulary. An
 * embeddings size other than 4 makes New add a Projector, and the shape and round-trip tests run
 * both ways. Reload dumps a record into a string stream and loads it back as the same type, so the
 * damage cases see only the load status.
 */
#include "draventa/pkg/models/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace draventa::models::bert {
namespace {

namespace mat = mirel::mat;
namespace nn = mirel::nn;

// The sizes are small but distinct (hidden 4, intermediate 6, 8 positions, 2 token types, 5
// words), so each damaged-record message below names a number that points to one table; the three
// labels give a classifier of 3 outputs.
Config TinyConfig(int embeddings_size) {
  Config c;
  c.HiddenAct = "gelu";
  c.HiddenSize = 4;
  c.EmbeddingsSize = embeddings_size;
  c.IntermediateSize = 6;
  c.MaxPositionEmbeddings = 8;
  c.NumAttentionHeads = 2;
  c.NumHiddenLayers = 1;
  c.TypeVocabSize = 2;
  c.VocabSize = 5;
  c.ID2Label = {{"0", "a"}, {"1", "b"}, {"2", "c"}};
  return c;
}

std::shared_ptr<Model> TinyModel(int embeddings_size) {
  auto m = New<float>(TinyConfig(embeddings_size));
  // Terms take IDs in list order, so "word" is ID 4, as the round-trip test checks, and "[MASK]"
  // is ID 3.
  m->Embeddings->Vocab = std::make_shared<vocabulary::Vocabulary>(
      vocabulary::New({"[PAD]", "[CLS]", "[SEP]", "[MASK]", "word"}));
  // Distinct word rows so that the outputs are not all alike.
  for (int i = 0; i < 5; ++i) {
    // Row i holds (i+1)(k+1) mod 7 at index k: for row 1 with k = 3 that is 2 * 4 = 8 mod 7 = 1.
    auto& row = m->Embeddings->Tokens->Weights[i];
    std::vector<float> v(static_cast<size_t>(embeddings_size));
    for (int k = 0; k < embeddings_size; ++k) v[k] = static_cast<float>((i + 1) * (k + 1) % 7);
    // Each row becomes a column of embeddings_size by 1 that holds the values built above.
    row->ReplaceValue(
        mat::NewDense<float>(mat::WithShape(embeddings_size, 1), mat::WithBacking(std::move(v))));
  }
  return m;
}

TEST(BertModelTest, ShapesOfTheRecords) {
  auto m = TinyModel(4);
  // With the embeddings size equal to the hidden size of 4, no Projector is built.
  EXPECT_EQ(m->Embeddings->Projector, nullptr);
  EXPECT_EQ(m->Embeddings->Tokens->Size, 5);
  EXPECT_EQ(m->Embeddings->Positions->Size, 8);
  EXPECT_EQ(m->Embeddings->TokenTypes->Size, 2);
  ASSERT_EQ(m->Encoder->Layers.size(), 1u);
  EXPECT_EQ(m->Encoder->Layers[0]->SelfAttention->Attention->Heads.size(), 2u);
  // The feed-forward MLP holds three layers; index 1 is the activation that the damage cases cast
  // to nn::activation::Model.
  EXPECT_EQ(m->Encoder->Layers[0]->FF->MLP.size(), 3u);

  auto narrow = TinyModel(3);
  ASSERT_NE(narrow->Embeddings->Projector, nullptr);
  EXPECT_EQ(narrow->Embeddings->Tokens->Dim, 3);
  // The projection weight is hidden size by embeddings size (4 by 3), so EncodeTokens still gives
  // vectors of 4 values.
  EXPECT_THAT(narrow->Embeddings->Projector->W->Shape(), ::testing::ElementsAre(4, 3));
  auto out = narrow->EncodeTokens({"[CLS]", "word", "[SEP]"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->Size(), 4);

  // The classifier has one output per ID2Label entry (3), and the question-answering head has 2.
  EXPECT_EQ(NewModelForSequenceClassification<float>(m)->Classifier->W->Shape()[0], 3);
  EXPECT_EQ(NewModelForQuestionAnswering<float>(m)->Classifier->W->Shape()[0], 2);
  // Built over double; the last of its four layers maps one hidden vector of 4 values to 5 values,
  // one per vocabulary term.
  auto mlm = NewModelForMaskedLM<double>(New<double>(TinyConfig(4)));
  EXPECT_EQ(mlm->Layers.size(), 4u);
  EXPECT_EQ(mlm->Layers[3]->Forward({mat::NewDense<double>(mat::WithShape(4, 1))})[0]->Size(), 5);
}

TEST(BertModelTest, InvalidPoolingStrategy) {
  auto m = NewModelForSequenceEncoding(TinyModel(4));
  // Only 0 through 3 are pooling strategies, so -1 and 4 both fail with ErrInvalidPoolingStrategy.
  for (int s : {-1, 4}) {
    auto r = m->Encode({"[CLS]", "word", "[SEP]"}, static_cast<PoolingStrategyType>(s));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidPoolingStrategy()));
    EXPECT_EQ(r.error().message(), "bert: invalid pooling strategy");
  }
  for (int s : {0, 1, 2, 3}) {
    // An empty token list fails under every valid strategy, before any pooling is done.
    auto empty = m->Encode({}, static_cast<PoolingStrategyType>(s));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "bert: no vectors to pool");
  }
  // This strategy gives 8 values, twice the hidden size of 4.
  auto r = m->Encode({"[CLS]", "word", "[SEP]"}, AverageMaximumPooling);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Size(), 8);
}

TEST(BertModelTest, PredictWithoutMaskIsEmpty) {
  auto m = NewModelForMaskedLM<float>(TinyModel(4));
  // With no "[MASK]" in the input, Predict returns an empty map.
  EXPECT_TRUE(m->Predict({"[CLS]", "word", "[SEP]"}).empty());
  // Keys are the positions of the "[MASK]" tokens (1 and 3), and each value holds 5 scores.
  auto p = m->Predict({"[CLS]", "[MASK]", "word", "[MASK]", "[SEP]"});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.count(1), 1u);
  EXPECT_EQ(p.count(3), 1u);
  EXPECT_EQ(p[1]->Size(), 5);
}

// A head record written to the model file reads back as another head of the family (they share
// the "Bert" field), with its Projector (or none) and vocabulary.
TEST(BertModelTest, ModelFileRoundTrip) {
  for (int embeddings_size : {4, 3}) {
    SCOPED_TRACE(embeddings_size);
    auto m = TinyModel(embeddings_size);
    auto head = NewModelForSequenceClassification<float>(m);
    std::stringstream buf;
    // The classification head is dumped and then loaded as a sequence-encoding head, which works
    // because both keep the model in the "Bert" field.
    ASSERT_TRUE(nn::Dump(*head, buf).ok());
    auto loaded = nn::Load<ModelForSequenceEncoding>(buf);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const Model& b = *(*loaded)->Bert;
    EXPECT_EQ(b.Embeddings->Projector == nullptr, embeddings_size == 4);
    EXPECT_EQ(b.Config.EmbeddingsSize, embeddings_size);
    // The vocabulary comes back with its IDs, so "word" is still 4.
    EXPECT_EQ(b.Embeddings->Vocab->MustID("word"), 4);
    const std::vector<std::string> pieces = {"[CLS]", "word", "[SEP]", "word", "[SEP]"};
    auto want = m->EncodeTokens(pieces);
    auto got = b.EncodeTokens(pieces);
    ASSERT_EQ(got.size(), want.size());
    // A tolerance of 0 asks for the loaded model to give exactly the same values as the one that
    // was dumped.
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i]->Data().InDelta(want[i]->Data(), 0)) << i;
  }
}

// The second segment (after the first "[SEP]") reads the second token-type row.
TEST(BertModelTest, TokenTypesSwitchAfterSeparator) {
  auto m = TinyModel(4);
  // Norm weights of one, together with a second token-type row of {5, 0, 0, 0}, make the second
  // segment's vectors differ from the first segment's.
  m->Embeddings->Norm->W->Matrix->SetData(
      mat::float_::Make(mat::float_::List<float>({1, 1, 1, 1})));
  m->Embeddings->TokenTypes->Weights[1]->ReplaceValue(
      mat::NewDense<float>(mat::WithShape(4, 1), mat::WithBacking(std::vector<float>{5, 0, 0, 0})));
  auto v = m->Embeddings->EncodeTokens({"[CLS]", "word", "[SEP]", "word", "[SEP]"});
  auto same = [&](int a, int b) { return v[a]->Data().InDelta(v[b]->Data(), 1e-6); };
  EXPECT_FALSE(same(1, 3));  // same word, different types
  auto only_first = m->Embeddings->EncodeTokens({"[CLS]", "word", "[SEP]"});
  // The first segment's vectors are exactly the same whether or not a second segment follows it.
  EXPECT_TRUE(only_first[1]->Data().InDelta(v[1]->Data(), 0));
  EXPECT_TRUE(only_first[2]->Data().InDelta(v[2]->Data(), 0));
}

// Writes a record to a model file and reads it back as the same type.
template <class Record>
common::Status Reload(const Record& r) {
  std::stringstream file;
  RETURN_IF_ERROR(nn::Dump(r, file));
  // Only the status is kept; the loaded record is dropped.
  return nn::Load<Record>(file).status();
}

std::shared_ptr<ModelForQuestionAnswering> TinyQA(int embeddings_size = 4) {
  return NewModelForQuestionAnswering<float>(TinyModel(embeddings_size));
}

// A record of the family that a forward pass could not take fails to load with its cause (where it
// used to load and stop the program at its first use); a whole one loads.
TEST(BertModelTest, DamagedRecordsFailToLoad) {
  // These helpers reach the model's single encoder layer and its MLP items, so each case can
  // damage one part in place.
  auto layer = [](ModelForQuestionAnswering& h) { return h.Bert->Encoder->Layers[0]; };
  auto mlp = [&](ModelForQuestionAnswering& h) -> auto& { return layer(h)->FF->MLP.items(); };
  struct Case {
    const char* name;
    std::function<common::Status()> reload;
    const char* cause;
  };
  // A question-answering head, damaged.
  auto qa = [](std::function<void(ModelForQuestionAnswering&)> damage, int embeddings_size = 4) {
    // Each case builds a fresh head when it runs, so no damage carries over into the next case.
    return [damage, embeddings_size] {
      auto h = TinyQA(embeddings_size);
      damage(*h);
      return Reload(*h);
    };
  };
  // Each cause is matched as a substring of the load error; the first one shows the error wrapped
  // with each record and field name on the way down.
  const Case cases[] = {
      {"feed-forward activation of an unknown kind",
       qa([&](auto& h) { static_cast<nn::activation::Model&>(*mlp(h)[1]).Activation = 99; }),
       "bert.ModelForQuestionAnswering.Bert: bert.Model.Encoder: bert.Encoder.Layers: "
       "bert.EncoderLayer.FF: bert.FeedForwardBlock.MLP: activation: unknown kind 99"},
      {"word table shorter than \"vocab_size\"",
       qa([](auto& h) { h.Bert->Embeddings->Tokens = nn::embedding::New<float>(4, 4); }),
       "bert: the word table has 4 rows of 4 values; \"vocab_size\" is 5 and "
       "\"embeddings_size\" 4"},
      {"token-type table of another width",
       qa([](auto& h) { h.Bert->Embeddings->TokenTypes = nn::embedding::New<float>(2, 3); }),
       "bert: the token-type table has 2 rows of 3 values"},
      {"position table against the model's \"max_position_embeddings\"",
       qa([](auto& h) { h.Bert->Config.MaxPositionEmbeddings = 9; }),
       "bert: the position table has 8 rows of 4 values; \"max_position_embeddings\" is 9"},
      {"vocabulary past the word table", qa([](auto& h) {
         // Six terms against a word table of 5 rows.
         h.Bert->Embeddings->Vocab = std::make_shared<vocabulary::Vocabulary>(
             vocabulary::New({"[PAD]", "[CLS]", "[SEP]", "[MASK]", "word", "more"}));
       }),
       "bert: the vocabulary holds 6 terms and the word table 5 rows"},
      {"narrow embeddings without their projection",
       qa([](auto& h) { h.Bert->Embeddings->Projector = nullptr; }, 3),
       "bert: no projection from \"embeddings_size\" 3 to \"hidden_size\" 4"},
      {"attention head with a causal mask", qa([&](auto& h) {
         // One causal head is enough for the load to be refused.
         layer(h)->SelfAttention->Attention->Heads[1]->Config.UseCausalMask = true;
       }),
       "bert: an attention head with a causal mask"},
      {"attention and norm of two sizes", qa([&](auto& h) {
         // The norm is replaced with one of size 5 while the attention stays at size 4.
         layer(h)->SelfAttention->Norm = nn::normalization::layernorm::New<float>(5, 1e-5);
       }),
       "bert: attention of size 4 with a norm of size 5"},
      {"feed-forward layers of mismatched widths",
       qa([&](auto& h) { mlp(h)[2] = nn::linear::New<float>(5, 4); }),
       "bert: the feed-forward block's MLP: layer 2 takes 5 values, and 6 reach it"},
      {"feed-forward layer of another type",
       qa([&](auto& h) { mlp(h)[1] = NewEncoderLayer<float>(TinyConfig(4)); }),
       "bert: the feed-forward block's MLP: layer 1 is a bert.EncoderLayer, not a linear, "
       "activation or layer-norm layer"},
      {"encoder layer of another width", qa([](auto& h) {
         // A whole layer of width 6 replaces the layer built for hidden size 4.
         Config wide = TinyConfig(6);
         wide.HiddenSize = 6;
         h.Bert->Encoder->Layers.items()[0] = NewEncoderLayer<float>(wide);
       }),
       "bert: an encoder layer of sizes 6 and 6; \"hidden_size\" is 4"},
      {"pooler that narrows the vectors",
       qa([](auto& h) { h.Bert->Pooler->Model.items()[0] = nn::linear::New<float>(4, 3); }),
       "bert: the pooler gives 3 values; \"hidden_size\" is 4"},
      {"classifier of other inputs",
       qa([](auto& h) { h.Classifier = nn::linear::New<float>(5, 2); }),
       "bert: the classifier takes 5 values; \"hidden_size\" is 4"},
      {"question-answering head of three logits",
       qa([](auto& h) { h.Classifier = nn::linear::New<float>(4, 3); }),
       "bert: the question-answering head gives 3 logits, not 2"},
      {"masked-LM layers of mismatched widths",
       [] {
         // Layer 2 of the masked-LM stack becomes a layer norm of 5 values, while 4 values reach
         // it.
         auto h = NewModelForMaskedLM<float>(TinyModel(4));
         h->Layers.items()[2] = nn::normalization::layernorm::New<float>(5, 1e-5);
         return Reload(*h);
       },
       "bert: the masked-LM layers: layer 2 takes 5 values, and 4 reach it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status s = c.reload();
    // A load that succeeds gives "(loaded)", which holds no cause, so that case fails and its name
    // is shown.
    EXPECT_THAT(s.ok() ? "(loaded)" : s.error().message(), ::testing::HasSubstr(c.cause));
  }

  // Whole records load, also where a part is missing (the loaders report that themselves): the
  // bare model read as a head whose BERT part is absent.
  EXPECT_TRUE(Reload(*TinyQA()).ok());
  // A model with a Projector also loads whole.
  EXPECT_TRUE(Reload(*TinyQA(3)).ok());
  EXPECT_TRUE(Reload(*NewModelForMaskedLM<float>(TinyModel(4))).ok());
  // A bare model is dumped and read as a question-answering head: the load succeeds and the head
  // has no Bert.
  std::stringstream bare;
  ASSERT_TRUE(nn::Dump(*TinyModel(4), bare).ok());
  auto head = nn::Load<ModelForQuestionAnswering>(bare);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ((*head)->Bert, nullptr);
}

// An unknown hidden_act stops the process with exit code 2 while New builds the model, instead of
// returning an error.
TEST(BertModelDeathTest, UnknownActivationStops) {
  Config c = TinyConfig(4);
  c.HiddenAct = "nope";
  EXPECT_EXIT(New<float>(c), ::testing::ExitedWithCode(2),
              "activation: unknown activation function nope");
}

}  // namespace
}  // namespace draventa::models::bert
