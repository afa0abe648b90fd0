#include "draventa/pkg/models/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace draventa::models::bert {
namespace {

namespace mat = mirel::mat;
namespace nn = mirel::nn;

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
  m->Embeddings->Vocab = std::make_shared<vocabulary::Vocabulary>(
      vocabulary::New({"[PAD]", "[CLS]", "[SEP]", "[MASK]", "word"}));
  // Distinct word rows so that the outputs are not all alike.
  for (int i = 0; i < 5; ++i) {
    auto& row = m->Embeddings->Tokens->Weights[i];
    std::vector<float> v(static_cast<size_t>(embeddings_size));
    for (int k = 0; k < embeddings_size; ++k) v[k] = static_cast<float>((i + 1) * (k + 1) % 7);
    row->ReplaceValue(
        mat::NewDense<float>(mat::WithShape(embeddings_size, 1), mat::WithBacking(std::move(v))));
  }
  return m;
}

TEST(BertModelTest, ShapesOfTheRecords) {
  auto m = TinyModel(4);
  EXPECT_EQ(m->Embeddings->Projector, nullptr);
  EXPECT_EQ(m->Embeddings->Tokens->Size, 5);
  EXPECT_EQ(m->Embeddings->Positions->Size, 8);
  EXPECT_EQ(m->Embeddings->TokenTypes->Size, 2);
  ASSERT_EQ(m->Encoder->Layers.size(), 1u);
  EXPECT_EQ(m->Encoder->Layers[0]->SelfAttention->Attention->Heads.size(), 2u);
  EXPECT_EQ(m->Encoder->Layers[0]->FF->MLP.size(), 3u);

  auto narrow = TinyModel(3);
  ASSERT_NE(narrow->Embeddings->Projector, nullptr);
  EXPECT_EQ(narrow->Embeddings->Tokens->Dim, 3);
  EXPECT_THAT(narrow->Embeddings->Projector->W->Shape(), ::testing::ElementsAre(4, 3));
  auto out = narrow->EncodeTokens({"[CLS]", "word", "[SEP]"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->Size(), 4);

  EXPECT_EQ(NewModelForSequenceClassification<float>(m)->Classifier->W->Shape()[0], 3);
  EXPECT_EQ(NewModelForQuestionAnswering<float>(m)->Classifier->W->Shape()[0], 2);
  auto mlm = NewModelForMaskedLM<double>(New<double>(TinyConfig(4)));
  EXPECT_EQ(mlm->Layers.size(), 4u);
  EXPECT_EQ(mlm->Layers[3]->Forward({mat::NewDense<double>(mat::WithShape(4, 1))})[0]->Size(), 5);
}

TEST(BertModelTest, InvalidPoolingStrategy) {
  auto m = NewModelForSequenceEncoding(TinyModel(4));
  for (int s : {-1, 4}) {
    auto r = m->Encode({"[CLS]", "word", "[SEP]"}, static_cast<PoolingStrategyType>(s));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidPoolingStrategy()));
    EXPECT_EQ(r.error().message(), "bert: invalid pooling strategy");
  }
  for (int s : {0, 1, 2, 3}) {
    auto empty = m->Encode({}, static_cast<PoolingStrategyType>(s));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "bert: no vectors to pool");
  }
  auto r = m->Encode({"[CLS]", "word", "[SEP]"}, AverageMaximumPooling);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Size(), 8);
}

TEST(BertModelTest, PredictWithoutMaskIsEmpty) {
  auto m = NewModelForMaskedLM<float>(TinyModel(4));
  EXPECT_TRUE(m->Predict({"[CLS]", "word", "[SEP]"}).empty());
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
    ASSERT_TRUE(nn::Dump(*head, buf).ok());
    auto loaded = nn::Load<ModelForSequenceEncoding>(buf);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const Model& b = *(*loaded)->Bert;
    EXPECT_EQ(b.Embeddings->Projector == nullptr, embeddings_size == 4);
    EXPECT_EQ(b.Config.EmbeddingsSize, embeddings_size);
    EXPECT_EQ(b.Embeddings->Vocab->MustID("word"), 4);
    const std::vector<std::string> pieces = {"[CLS]", "word", "[SEP]", "word", "[SEP]"};
    auto want = m->EncodeTokens(pieces);
    auto got = b.EncodeTokens(pieces);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i]->Data().InDelta(want[i]->Data(), 0)) << i;
  }
}

// The second segment (after the first "[SEP]") reads the second token-type row.
TEST(BertModelTest, TokenTypesSwitchAfterSeparator) {
  auto m = TinyModel(4);
  m->Embeddings->Norm->W->Matrix->SetData(
      mat::float_::Make(mat::float_::List<float>({1, 1, 1, 1})));
  m->Embeddings->TokenTypes->Weights[1]->ReplaceValue(
      mat::NewDense<float>(mat::WithShape(4, 1), mat::WithBacking(std::vector<float>{5, 0, 0, 0})));
  auto v = m->Embeddings->EncodeTokens({"[CLS]", "word", "[SEP]", "word", "[SEP]"});
  auto same = [&](int a, int b) { return v[a]->Data().InDelta(v[b]->Data(), 1e-6); };
  EXPECT_FALSE(same(1, 3));  // same word, different types
  auto only_first = m->Embeddings->EncodeTokens({"[CLS]", "word", "[SEP]"});
  EXPECT_TRUE(only_first[1]->Data().InDelta(v[1]->Data(), 0));
  EXPECT_TRUE(only_first[2]->Data().InDelta(v[2]->Data(), 0));
}

TEST(BertModelDeathTest, UnknownActivationStops) {
  Config c = TinyConfig(4);
  c.HiddenAct = "nope";
  EXPECT_EXIT(New<float>(c), ::testing::ExitedWithCode(2),
              "activation: unknown activation function nope");
}

}  // namespace
}  // namespace draventa::models::bert
