/*
 * Tests the BERT parameter helpers: FixBertParamsName, which rewrites checkpoint names onto one
 * "bert." scheme, and FixBertEncoderSelfAttention, which replaces each layer's query, key and
 * value tensors by per-head ranges named "layer.<l>.<h>". The split is checked on providers filled
 * with known values, on its errors, and on fixture checkpoints, where the name fix runs as the
 * provider's name mapping and the split as its pre-processing during Load.
 */
#include "draventa/pkg/converter/bert/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace draventa::converter::bert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Embeddings, encoder and pooler names gain "bert." or have "electra." swapped for it, and "gamma"
// and "beta" become "weight" and "bias"; "cls." and "classifier." names keep their prefix.
// "x.betabeta.gamma" pins that the ".beta" text is rewritten even when the segment goes on, and
// "embeddings_project" that the prefix needs the dot after "embeddings".
TEST(BertParamsTest, FixParamsName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"embeddings.word_embeddings.weight", "bert.embeddings.word_embeddings.weight"},
      {"encoder.layer.0.output.LayerNorm.gamma", "bert.encoder.layer.0.output.LayerNorm.weight"},
      {"pooler.dense.bias", "bert.pooler.dense.bias"},
      {"electra.embeddings.LayerNorm.beta", "bert.embeddings.LayerNorm.bias"},
      {"electra.encoder.layer.1.attention.self.query.weight",
       "bert.encoder.layer.1.attention.self.query.weight"},
      {"bert.encoder.layer.0.intermediate.dense.weight", "bert.encoder.layer.0.intermediate.dense.weight"},
      {"cls.predictions.transform.LayerNorm.gamma", "cls.predictions.transform.LayerNorm.weight"},
      {"classifier.weight", "classifier.weight"},
      {"discriminator_predictions.dense.weight", "discriminator_predictions.dense.weight"},
      {"x.betabeta.gamma", "x.biasbeta.weight"},
      {"embeddings_project.weight", "embeddings_project.weight"},
  };
  // Streaming the input names the failing case, since all cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(FixBertParamsName(c.in), c.out) << c.in;
}

// Consecutive values make each element show where it came from: Iota<float>(4, 50) holds 50, 51,
// 52, 53.
template <typename T>
Values<T> Iota(size_t n, T start) {
  std::vector<T> v(n);
  std::iota(v.begin(), v.end(), start);
  return Values<T>(std::move(v));
}

// Two layers, two heads, hidden size 4: each head takes two rows of four of each weight.
TEST(BertParamsTest, SplitsAttentionPerHead) {
  ParamsProvider<float> p;
  // Layer i starts at 100 * i, with offsets 0, 20 and 40 for the weights and 50, 60 and 70 for the
  // biases, so no two tensors share a value.
  for (int i = 0; i < 2; ++i) {
    std::string self = "bert.encoder.layer." + std::to_string(i) + ".attention.self.";
    float base = 100.0f * static_cast<float>(i);
    p.Set(self + "query.weight", Iota<float>(16, base));
    p.Set(self + "query.bias", Iota<float>(4, base + 50));
    p.Set(self + "key.weight", Iota<float>(16, base + 20));
    p.Set(self + "key.bias", Iota<float>(4, base + 60));
    p.Set(self + "value.weight", Iota<float>(16, base + 40));
    p.Set(self + "value.bias", Iota<float>(4, base + 70));
  }
  // Taken before the split so the head ranges can be compared by address with the original
  // storage.
  const float* query0 = p.Get("bert.encoder.layer.0.attention.self.query.weight").data();
  // With hidden size 4 and two heads, each head gets two rows: of a 16-value weight head h holds
  // values 8h to 8h + 7, of a 4-value bias values 2h and 2h + 1; layer 1's key bias starts at 160,
  // so head 0 gets 160 and 161.
  ASSERT_TRUE(FixBertEncoderSelfAttention(p, 2, 2).ok());

  EXPECT_FALSE(p.Contains("bert.encoder.layer.0.attention.self.query.weight"));
  // The six original tensors per layer are gone and six per head remain: 2 layers times 2 heads
  // times 6.
  EXPECT_EQ(p.size(), 2u * 2u * 6u);
  auto v = [&p](const char* name) { return p.Get(name).ToVector(); };
  EXPECT_THAT(v("bert.encoder.layer.0.0.attention.self.query.weight"),
              ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(v("bert.encoder.layer.0.1.attention.self.query.weight"),
              ElementsAre(8, 9, 10, 11, 12, 13, 14, 15));
  EXPECT_THAT(v("bert.encoder.layer.0.1.attention.self.query.bias"), ElementsAre(52, 53));
  EXPECT_THAT(v("bert.encoder.layer.1.0.attention.self.key.bias"), ElementsAre(160, 161));
  EXPECT_THAT(v("bert.encoder.layer.1.1.attention.self.value.weight"),
              ElementsAre(148, 149, 150, 151, 152, 153, 154, 155));
  // Ranges of the original list, not copies.
  EXPECT_EQ(p.Get("bert.encoder.layer.0.1.attention.self.query.weight").data(), query0 + 8);
}

TEST(BertParamsTest, SplitErrors) {
  // Builds a one-layer provider with `weight` values in each weight and `bias` values in each
  // bias.
  auto filled = [](size_t weight, size_t bias) {
    ParamsProvider<double> p;
    for (const char* part : {"query", "key", "value"}) {
      std::string self = std::string("bert.encoder.layer.0.attention.self.") + part;
      p.Set(self + ".weight", Iota<double>(weight, 0));
      p.Set(self + ".bias", Iota<double>(bias, 0));
    }
    return p;
  };
  auto p = filled(16, 4);
  common::Status s = FixBertEncoderSelfAttention(p, 1, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("0 attention heads"));

  // All three parts have 15 weights against 4 biases, which cannot be 4 rows of 4; the error names
  // query.
  p = filled(15, 4);
  s = FixBertEncoderSelfAttention(p, 1, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("query has 15 weights and 4 biases"));

  // A freshly filled provider, so this case rests on nothing the failed calls above changed.
  p = filled(16, 4);
  p.Delete("bert.encoder.layer.0.attention.self.value.weight");
  s = FixBertEncoderSelfAttention(p, 1, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(),
              HasSubstr("checkpoint lacks \"bert.encoder.layer.0.attention.self.value.weight\""));
}

}  // namespace
}  // namespace draventa::converter::bert

namespace draventa::converter::bert {
namespace {

// The tiny BERT and ELECTRA folders (three layouts) load through the name fix and the per-head
// split into the names the converter maps.
TEST(BertParamsTest, LoadsModelFolders) {
  struct Case {
    const char* folder;
    size_t entries;
  };
  const Case cases[] = {
      {"bert_model", 51},
      {"bert_sequence_classification", 53},
      {"bert_token_classification", 53},
      {"bert_question_answering", 53},
      {"bert_masked_lm", 58},
      {"electra_model", 53},
  };
  // With 2 heads and hidden size 8 each head's weight holds 8 / 2 * 8 = 32 values and its bias 4.
  const int layers = 2, heads = 2, hidden = 8, vocab = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ParamsProvider<float> p;
    // The split looks for "bert." names, so for the ELECTRA folder it relies on the mapping having
    // renamed the tensors first.
    p.WithNameMapping(FixBertParamsName).WithPreProcessing([&](ParamsProvider<float>& self) {
      return FixBertEncoderSelfAttention(self, layers, heads);
    });
    std::string path =
        std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/bert/" + c.folder + "/pytorch_model.bin";
    common::Status s = p.Load(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(p.size(), c.entries);
    EXPECT_EQ(p.Get("bert.embeddings.word_embeddings.weight").size(), size_t(vocab * hidden));
    EXPECT_EQ(p.Get("bert.embeddings.LayerNorm.weight").size(), size_t(hidden));
    EXPECT_EQ(p.Get("bert.encoder.layer.0.intermediate.dense.weight").size(), size_t(16 * hidden));
    // These entries are absent after the load, and the unsplit attention names are gone.
    EXPECT_FALSE(p.Contains("bert.embeddings.position_ids"));
    EXPECT_FALSE(p.Contains("bert.embeddings.unused_double"));
    EXPECT_FALSE(p.Contains("bert.encoder.layer.1.attention.self.key.weight"));
    for (int l = 0; l < layers; ++l) {
      for (int h = 0; h < heads; ++h) {
        for (const char* part : {"query", "key", "value"}) {
          std::string name = "bert.encoder.layer." + std::to_string(l) + "." + std::to_string(h) +
                             ".attention.self." + part;
          EXPECT_EQ(p.Get(name + ".weight").size(), size_t(hidden / heads * hidden)) << name;
          EXPECT_EQ(p.Get(name + ".bias").size(), size_t(hidden / heads)) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace draventa::converter::bert
