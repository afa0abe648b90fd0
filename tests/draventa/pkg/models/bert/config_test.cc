/*
 * Tests reading BERT model and tokenizer configurations from JSON through ConfigFromFile and
 * ConfigFromJSON. It covers a fixture file's fields, keys matched without regard to case, repeated
 * keys, the difference between an absent, null and empty "architectures", reading only the first
 * JSON value, errors of kind and range, the bound on nesting, and the message when a file will not
 * open.
 */
#include "draventa/pkg/models/bert/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace draventa::models::bert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(ConfigTest, ReadsFixtureConfig) {
  // The fixture directory is found under KESTRUNE_SOURCE_DIR, a source root set at build time.
  const std::string dir =
      std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/bert/bert_sequence_classification";
  auto c = ConfigFromFile<Config>(dir + "/config.json");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->Architectures.has_value());
  EXPECT_THAT(*c->Architectures, ElementsAre("BertForSequenceClassification"));
  EXPECT_EQ(c->HiddenAct, "gelu");
  EXPECT_EQ(c->HiddenSize, 8);
  EXPECT_EQ(c->EmbeddingsSize, 0);  // no such key: no default applied
  EXPECT_EQ(c->IntermediateSize, 16);
  EXPECT_DOUBLE_EQ(c->LayerNormEps, 1e-12);
  EXPECT_DOUBLE_EQ(c->AttentionProbsDropoutProb, 0.1);
  EXPECT_EQ(c->ModelType, "bert");
  EXPECT_EQ(c->NumAttentionHeads, 2);
  EXPECT_EQ(c->VocabSize, 30);
  EXPECT_THAT(c->ID2Label,
              ElementsAre(Pair("0", "negative"), Pair("1", "neutral"), Pair("2", "positive")));

  auto t = ConfigFromFile<TokenizerConfig>(dir + "/tokenizer_config.json");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(t->DoLowerCase);
  EXPECT_EQ(t->ClsToken, "[CLS]");
  EXPECT_EQ(t->MaskToken, "[MASK]");
  // "strip_accents" is kept as a raw JSON value, and in this fixture it is null.
  EXPECT_TRUE(t->StripAccents.is_null());
  EXPECT_EQ(t->ModelMaxLength, 16);
}

TEST(ConfigTest, KeyMatching) {
  // Keys match without regard to case, unknown keys of any shape are skipped, keys of the nested
  // "draventa" object are matched the same way, and "vocab_size" appears twice.
  auto c = ConfigFromJSON<Config>(
      R"({"HIDDEN_SIZE": 4, "Model_Type": "electra", "unknown": [1, {"x": 2}],
      "draventa": {"TRAINING": true, "tokens_store_name": "t"}, "vocab_size": 3, "vocab_size": 5})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->HiddenSize, 4);
  EXPECT_EQ(c->ModelType, "electra");
  EXPECT_TRUE(c->Draventa.Training);
  EXPECT_EQ(c->Draventa.TokensStoreName, "t");
  EXPECT_EQ(c->VocabSize, 5);  // the later key wins
  EXPECT_FALSE(c->Architectures.has_value());
}

TEST(ConfigTest, ArchitecturesAbsentNullOrEmpty) {
  auto absent = ConfigFromJSON<Config>(R"({})");
  // An explicit null reads the same as an absent key, while an empty array gives a present but
  // empty list.
  auto null = ConfigFromJSON<Config>(R"({"architectures": null})");
  auto empty = ConfigFromJSON<Config>(R"({"architectures": []})");
  ASSERT_TRUE(absent.ok() && null.ok() && empty.ok());
  EXPECT_FALSE(absent->Architectures.has_value());
  EXPECT_FALSE(null->Architectures.has_value());
  ASSERT_TRUE(empty->Architectures.has_value());
  EXPECT_TRUE(empty->Architectures->empty());
}

TEST(ConfigTest, OnlyTheFirstValueIsRead) {
  // The second value and the trailing text are never parsed, so they cause no error.
  auto c = ConfigFromJSON<Config>("{\"hidden_size\": 8}\n{\"hidden_size\": 9} trailing");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->HiddenSize, 8);
}

TEST(ConfigTest, WrongKindsFail) {
  // Each entry breaks one rule: a string or a fraction where a whole number goes (even 8.0), 2^32
  // past 32 bits, 1 for a bool, wrong element kinds, a non-object at the top, cut-off input and
  // empty input.
  const char* bad_configs[] = {
      R"({"hidden_size": "8"})",
      R"({"hidden_size": 8.5})",
      R"({"hidden_size": 8.0})",
      R"({"hidden_size": 4294967296})",
      R"({"use_cache": 1})",
      R"({"hidden_act": 3})",
      R"({"layer_norm_eps": "1e-12"})",
      R"({"architectures": "BertModel"})",
      R"({"architectures": [1]})",
      R"({"id2label": ["a"]})",
      R"({"id2label": {"0": 1}})",
      R"({"Draventa": 1})",
      R"([1, 2])",
      R"({"hidden_size": )",
      "",
  };
  for (const char* text : bad_configs) EXPECT_FALSE(ConfigFromJSON<Config>(text).ok()) << text;
  // A key of the nested object is named with the object's key.
  auto nested = ConfigFromJSON<Config>(R"({"Draventa": {"training": 3}})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(),
            R"("Draventa" entry "training" is 3 where true or false is expected)");

  // model_max_length must be a whole number within 64 signed bits; 18446744073709551615 fits only
  // unsigned, and 1e30 and 512.5 are not whole.
  const char* bad_tokenizer_configs[] = {
      R"({"do_lower_case": "true"})",
      R"({"model_max_length": 1000000000000000019884624838656})",
      R"({"model_max_length": 1e30})",
      R"({"model_max_length": 512.5})",
      R"({"model_max_length": 18446744073709551615})",
  };
  for (const char* text : bad_tokenizer_configs)
    EXPECT_FALSE(ConfigFromJSON<TokenizerConfig>(text).ok()) << text;

  // The largest signed 64-bit value is stored exactly, and "strip_accents" takes any JSON value.
  auto ok = ConfigFromJSON<TokenizerConfig>(
      R"({"model_max_length": 9223372036854775807, "strip_accents": {"a": [true]}})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ModelMaxLength, INT64_MAX);
  EXPECT_EQ(ok->StripAccents["a"][0], true);
}

TEST(ConfigTest, NestingIsBounded) {
  // 100,000 levels under "strip_accents" are refused before anything walks them; 500 levels are
  // kept as any other value.
  const auto nested = [](std::size_t depth) {
    // depth opening brackets followed by as many closing ones.
    return R"({"strip_accents": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Too deep is refused with the 512-level message whether the nesting sits under a key or inside
  // a top-level array, and the model configuration refuses it as well.
  for (const std::string& text : {nested(100000), "[" + nested(100000) + "]"}) {
    auto tokenizer = ConfigFromJSON<TokenizerConfig>(text);
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_EQ(tokenizer.error().message(),
              "the file nests arrays and objects deeper than 512 levels");
    EXPECT_FALSE(ConfigFromJSON<Config>(text).ok());
  }
  // 500 levels stay within the bound and are kept as an array.
  auto deep = ConfigFromJSON<TokenizerConfig>(nested(500));
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_TRUE(deep->StripAccents.is_array());
}

TEST(ConfigTest, OpenErrorNamesThePath) {
  // The open error gives the path with the system's reason.
  auto c = ConfigFromFile<Config>("/nonexistent/config.json");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "open /nonexistent/config.json: no such file or directory");
}

}  // namespace
}  // namespace draventa::models::bert
