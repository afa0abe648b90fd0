/*
 * Tests the bart package from configuration to decoding. They cover JSON parsing with structure
 * flags taken from the model type, and the bounds that CheckConfig and CheckSettings enforce. They
 * also cover sinusoidal position tables, how blocks are chosen for pre-norm and post-norm models,
 * input errors, the masks and cache handoff of decoding steps, and model-file round trips,
 * including damaged records that must fail to load. TinyConfig builds a small model whose sizes
 * (width 4, 7 ids, 8 positions) appear in many expected messages. RealShape builds the larger
 * configurations for the settings bounds.
 */
#include "draventa/pkg/models/bart/bart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "draventa/pkg/models/bart/settings.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/rand/rand.h"
#include "mirel/nn/modelfile.h"
#include "testing/temp_folder.h"

namespace draventa::models::bart {
namespace {

namespace mat = mirel::mat;
namespace nn = mirel::nn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the tensor's data, read through F64(), into a std::vector so rows and scores can be
// compared element by element.
std::vector<double> Values(const TensorPtr& t) { return t->Data().F64().ToVector(); }

// Each row gives a JSON text and the five flags expected from it. Among the five defaults: bart
// sets only the embedding norm. Marian sets static positions and scaling. Pegasus adds pre-norm
// and a final norm to those two. An unknown or missing type gets the bart flags.
TEST(ConfigTest, StructureFlagsFromTheModelTypeWhenAbsent) {
  struct Case {
    const char* json;
    bool before, embedding_norm, final_norm, static_positions, scale;
  } cases[] = {
      {R"({"model_type": "bart"})", false, true, false, false, false},
      {R"({"model_type": "marian"})", false, false, false, true, true},
      {R"({"model_type": "pegasus"})", true, false, true, true, true},
      {R"({"model_type": "other"})", false, true, false, false, false},
      {R"({})", false, true, false, false, false},
      // Present flags win over the model type, also when they say what it implies.
      {R"({"model_type": "pegasus", "normalize_before": false, "add_final_layer_norm": false,
           "static_position_embeddings": false, "scale_embedding": false,
           "normalize_embedding": true})", false, true, false, false, false},
      {R"({"model_type": "bart", "normalize_before": true, "normalize_embedding": false,
           "add_final_layer_norm": true, "static_position_embeddings": true,
           "scale_embedding": true})", true, false, true, true, true},
      // A null flag counts as absent.
      {R"({"model_type": "marian", "normalize_embedding": null})", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ConfigFromJSON(c.json);
    // ASSERT rather than EXPECT, because the field reads below dereference r, which would be
    // invalid on an error.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->NormalizeBefore, c.before);
    EXPECT_EQ(r->NormalizeEmbedding, c.embedding_norm);
    EXPECT_EQ(r->FinalLayerNorm, c.final_norm);
    EXPECT_EQ(r->StaticPositionEmbeddings, c.static_positions);
    EXPECT_EQ(r->ScaleEmbedding, c.scale);
  }
}

// Covers the values filled in when keys are absent, key matching that ignores case, nested arrays
// and maps, the Draventa section and the label lookups.
TEST(ConfigTest, DefaultsKeysAndLabels) {
  auto r = ConfigFromJSON(R"({"max_position_embeddings": 1024, "D_MODEL": 16,
      "architectures": ["BartForConditionalGeneration"], "bad_words_ids": [[3], [4, 9]],
      "extra_special_tokens": {"7": "<x>"},
      "label2id": {"contradiction": 0, "other": 1, "entailment": 2},
      "Draventa": {"positional_encoder_offset": 2}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // No max_length is given, so MaxLength is expected to take max_position_embeddings' 1024.
  EXPECT_EQ(r->MaxLength, 1024);
  EXPECT_EQ(r->NumBeams, 4);
  EXPECT_EQ(r->DModel, 16);  // case-insensitive match
  EXPECT_EQ(r->Architecture, (std::vector<std::string>{"BartForConditionalGeneration"}));
  EXPECT_EQ(r->BadWordsIDs, (std::vector<std::vector<int>>{{3}, {4, 9}}));
  EXPECT_EQ(r->ExtraSpecialTokens.at(7), "<x>");
  EXPECT_EQ(r->Draventa.PositionalEncoderOffset, 2);
  // label2id maps "entailment" to 2 and "contradiction" to 0, and the lookups return those ids.
  EXPECT_EQ(*r->EntailmentID(), 2);
  EXPECT_EQ(*r->ContradictionID(), 0);

  // A num_beams of 0 still yields the default 4. The key "Entailment" differs in case from the
  // label looked up, so EntailmentID is expected to fail.
  r = ConfigFromJSON(R"({"num_beams": 0, "max_length": 7, "label2id": {"Entailment": 1}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->NumBeams, 4);
  EXPECT_EQ(r->MaxLength, 7);
  // With "architectures" absent the optional stays empty, while an empty array below gives an
  // engaged, empty vector.
  EXPECT_FALSE(r->Architecture.has_value());
  auto e = r->EntailmentID();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bart: `entailment` label not found");
  EXPECT_EQ(r->ContradictionID().error().message(), "bart: `contradiction` label not found");

  EXPECT_TRUE(ConfigFromJSON(R"({"architectures": []})")->Architecture->empty());
  // 100000 opening brackets, far past the 512-level limit, which the expected message says is
  // checked before any value is built.
  const std::string deep = R"({"bad_words_ids": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // Each pair holds an input and the exact message expected. The messages name the key path and
  // the kind found. 1e3 is refused although it is whole, and the message shows it as 1000.0.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"d_model": "16"})", R"("d_model" is a string where a whole number is expected)"},
      {R"({"d_model": 1e3})", R"("d_model" is 1000.0 where a whole number is expected)"},
      {R"({"bad_words_ids": [3]})", R"("bad_words_ids"[0] is 3 where an array is expected)"},
      {R"({"label2id": []})", R"("label2id" is an array where an object is expected)"},
      {R"({"extra_special_tokens": {"x": "a"}})",
       R"("extra_special_tokens" key "x" is not a whole number)"},
      {"[1, 2]", "the file holds an array where an object is expected"},
      {R"({"Draventa": 1})", R"("Draventa" is 1 where an object is expected)"},
      // Refused before the value is built.
      {deep, "the file nests arrays and objects deeper than 512 levels"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text.substr(0, 60));
    auto r = ConfigFromJSON(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
  }
  // A truncated document fails; only the failure is checked, not its wording.
  EXPECT_FALSE(ConfigFromJSON("{").ok());
  // A missing file's error is expected to contain its path.
  auto missing = ConfigFromFile("/nonexistent/config.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/config.json"));
  // A file of the wrong kinds is named with the key.
  testing_support::TempFolder dir;
  dir.Write("config.json", R"({"d_model": "16"})");
  const std::string path = (dir.path() / "config.json").string();
  auto wrong = ConfigFromFile(path);
  ASSERT_FALSE(wrong.ok());
  // The error from a file is the quoted path followed by the same message the JSON text alone
  // would give.
  EXPECT_EQ(wrong.error().message(),
            "\"" + path + R"(": "d_model" is a string where a whole number is expected)");
}

// Checks both even and odd widths. The first ceil(d/2) columns hold sines and the rest cosines,
// with the column-j frequency divided by 10000^(2j/d). For d = 4 the divisors are 1 and 100.
TEST(PositionalEncoderTest, SinusoidsInBothWidths) {
  for (int d : {4, 5}) {
    SCOPED_TRACE(d);
    // Six positions of width d with an offset of 2, as the later checks read it.
    PositionalEncoderConfig c{6, d, 0, 2, "", false};
    auto p32 = NewPositionalEncoder<float>(c);
    auto p64 = NewPositionalEncoder<double>(c);
    // 6 positions plus the offset of 2 give 8 rows.
    ASSERT_EQ(p32->Embeddings->Size, 8);  // NumEmbeddings + Offset rows
    // The row index itself is the sine argument: rows 0, 1 and 7 use x = 0, 1 and 7, including the
    // offset rows.
    for (int row : {0, 1, 7}) {
      const double x = row;
      std::vector<double> want;
      if (d == 4) {
        want = {std::sin(x), std::sin(x / 100), std::cos(x), std::cos(x / 100)};
      } else {
        // For d = 5 the divisors are 10000^0.4 ≈ 39.81 and 10000^0.8 ≈ 1584.9. Three sines take
        // columns 0–2 and two cosines take columns 3–4.
        const double w1 = std::pow(10000.0, 2.0 / 5), w2 = std::pow(10000.0, 4.0 / 5);
        want = {std::sin(x), std::sin(x / w1), std::sin(x / w2), std::cos(x), std::cos(x / w1)};
      }
      auto got64 = Values(p64->Embeddings->Weights[row]);
      auto got32 = Values(p32->Embeddings->Weights[row]);
      ASSERT_EQ(got64.size(), want.size());
      for (std::size_t j = 0; j < want.size(); ++j) {
        // The 64-bit table must match to 1e-12, the 32-bit one only to 1e-6.
        EXPECT_NEAR(got64[j], want[j], 1e-12) << "row " << row << " col " << j;
        EXPECT_NEAR(got32[j], want[j], 1e-6) << "row " << row << " col " << j;
      }
    }
    // Position 0 reads row 2 (the offset); the table holds six positions.
    auto rows = p64->EncodeRows(0, 6);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(Values(*rows)[0], Values(p64->Embeddings->Weights[2])[0]);
    // Starting at 3 and reading 4 positions needs position 7, one past the 6 allowed, hence "7 >
    // 6".
    auto too_long = p64->EncodeRows(3, 4);
    ASSERT_FALSE(too_long.ok());
    EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));
    EXPECT_EQ(too_long.error().message(), "input sequence too long: 7 > 6");
  }
}

// Starts from the pegasus defaults for pre-norm or the bart defaults otherwise, then sets a tiny
// shape. There are 2 encoder heads over width 4 and 1 decoder head. Pad id is 1, end id 2, and
// there are 3 labels.
Config TinyConfig(bool pre_norm) {
  auto r = ConfigFromJSON(pre_norm ? R"({"model_type": "pegasus"})" : R"({"model_type": "bart"})");
  // Dereferenced unchecked; both JSON literals appear among the texts that ConfigTest shows parse.
  Config c = *r;
  c.ActivationFunction = "gelu";
  c.DModel = 4;
  c.VocabSize = 7;
  c.EncoderLayers = 1;
  c.DecoderLayers = 2;
  c.EncoderAttentionHeads = 2;
  c.DecoderAttentionHeads = 1;
  c.EncoderFFNDim = 6;
  c.DecoderFFNDim = 5;
  c.MaxPositionEmbeddings = 8;
  c.MaxLength = 20;
  c.PadTokenID = 1;
  c.EosTokenID = 2;
  c.NumLabels = 3;
  return c;
}

// The sizes that the constructors would fail on are refused before anything is built.
TEST(BartModelTest, CheckConfigRefusesWhatCannotBeBuilt) {
  // The unedited tiny configuration is the baseline that passes.
  EXPECT_TRUE(CheckConfig(TinyConfig(false)).ok());
  struct Case {
    std::function<void(Config&)> edit;
    const char* message;
  } cases[] = {
      {[](Config& c) { c.VocabSize = -1; }, "bart: invalid \"vocab_size\" -1"},
      {[](Config& c) { c.PadTokenID = 7; },
       "bart: \"pad_token_id\" 7 is outside the token table of 7 ids"},
      {[](Config& c) {
         c.MaxPositionEmbeddings = std::numeric_limits<int>::max();
         c.Draventa.PositionalEncoderOffset = 2;
       },
       "bart: \"max_position_embeddings\" 2147483647 and the position offset 2 exceed the rows "
       "of a table"},
  };
  for (const Case& c : cases) {
    // A fresh TinyConfig each time, so every case differs from the passing baseline in its edit
    // alone.
    Config config = TinyConfig(false);
    c.edit(config);
    auto checked = CheckConfig(config);
    ASSERT_FALSE(checked.ok()) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// The configuration of a generation model of real size: the token table, width, decoder layers and
// positions (learned, the offset apart), with the stored generation settings.
Config RealShape(int vocab, int width, int layers, int positions, int beams, int max_length) {
  // Bart defaults with gelu. Every size that the arguments do not give is fixed: 16 heads on both
  // sides, feed-forward widths of four times the width, pad id 1, and end and decoder-start ids 2.
  auto c = *ConfigFromJSON(R"({"model_type": "bart", "activation_function": "gelu"})");
  c.VocabSize = vocab;
  c.DModel = width;
  c.EncoderLayers = layers;
  c.DecoderLayers = layers;
  c.EncoderAttentionHeads = 16;
  c.DecoderAttentionHeads = 16;
  c.EncoderFFNDim = 4 * width;
  c.DecoderFFNDim = 4 * width;
  c.MaxPositionEmbeddings = positions;
  c.NumBeams = beams;
  c.MaxLength = max_length;
  c.PadTokenID = 1;
  c.EosTokenID = 2;
  c.DecoderStartTokenID = 2;
  return c;
}

// The stored generation settings of real folders pass the checks with a margin (in 32-bit values,
// as the programs convert, and in 64-bit ones); settings that would make a step hold, or its rules
// look at, more than their bounds are refused, naming the setting and the figure.
TEST(BartModelTest, StoredGenerationSettingsWithinTheirBounds) {
  struct Real {
    const char* name;
    Config config;
    // Worst-case entries are checked in 32-bit values only (see the skip below).
    bool worst = false;  // the largest settings such a folder could hold, not its own
  };
  std::vector<Real> real = {
      {"bart-large-cnn", RealShape(50264, 1024, 12, 1024, 4, 142)},
      {"distilbart-xsum-12-6", RealShape(50264, 1024, 6, 1024, 6, 62)},
      {"opus-mt (Marian)", RealShape(58101, 512, 6, 512, 6, 512)},
      {"pegasus-large", RealShape(96103, 1024, 16, 1024, 8, 256)},
      {"pegasus-large without \"max_length\"", RealShape(96103, 1024, 16, 1024, 8, 1024), true},
      {"a table of 250k ids, 8 beams, 1024 positions", RealShape(250027, 1024, 12, 1024, 8, 1024),
       true},
  };
  // bart-large-cnn carries a 3-gram ban and a minimum length of 56, and opus-mt bans id 58100, so
  // the n-gram and bad-word figures are exercised too.
  real[0].config.NoRepeatNGramSize = 3;
  real[0].config.MinLength = 56;
  real[2].config.BadWordsIDs = {{58100}};
  for (const Real& r : real) {
    for (int bytes : {4, 8}) {
      if (r.worst && bytes == 8) continue;
      SCOPED_TRACE(std::string(r.name) + (bytes == 4 ? ", 32 bits" : ", 64 bits"));
      // SizesOf gives the sizes at the element width in bytes. CheckSettings judges the settings
      // for a generation head.
      const ModelSizes sizes = SizesOf(r.config, bytes);
      const auto checked = CheckSettings(r.config, sizes, Head::kGeneration, true);
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      // A real folder's own settings stay below an eighth of the bound or so, the largest that
      // such a folder could hold below about half of it.
      EXPECT_LT((r.worst ? 1.9 : 7.5) * StepBytes(r.config, SizesOf(r.config, 4)), kMaxStepBytes);
    }
  }

  struct Hostile {
    std::function<void(Config&)> edit;
    std::string want;
  };
  // Each edit applies to the bart-large-cnn settings. 160 beams already pass the 4 GiB step bound,
  // and 40000 pass it by far.
  const Hostile hostile[] = {
      {[](Config& c) { c.NumBeams = 40000; },
       "bart: \"num_beams\" 40000 over a token table of 50264 ids, with \"max_length\" 142 and 12 "
       "decoder layers of 1024 values: a generation step would hold about 1132.7 GiB, more than "
       "the 4 GiB allowed"},
      {[](Config& c) { c.NumBeams = 160; },
       "bart: \"num_beams\" 160 over a token table of 50264 ids, with \"max_length\" 142 and 12 "
       "decoder layers of 1024 values: a generation step would hold about 4.3 GiB, more than the "
       "4 GiB allowed"},
      {[](Config& c) {
         // The n-gram size far exceeds max_length. The expected figure 8388608 equals 1024·1024·8,
         // checked against 4194304.
         c.NoRepeatNGramSize = 1 << 30;
         c.MaxLength = 1024;
         c.NumBeams = 8;
       },
       "bart: \"no_repeat_ngram_size\" 1073741824 with \"max_length\" 1024 and \"num_beams\" 8: a "
       "generation step would look at up to 8388608 ids for repeated n-grams, more than the "
       "4194304 allowed"},
      {[](Config& c) {
         // 20000 words of two ids count 20000 + 40000 = 60000. With 100 beams that gives the
         // 6000000 ids in the message.
         c.BadWordsIDs = std::vector<std::vector<int>>(20000, {7, 8});
         c.NumBeams = 100;
       },
       "bart: \"bad_words_ids\", counting 60000 (its words and their ids), with \"num_beams\" "
       "100: a generation step would look at 6000000 ids for bad words, more than the 4194304 "
       "allowed"},
  };
  for (const Hostile& h : hostile) {
    Config c = real[0].config;
    h.edit(c);
    const auto checked = CheckSettings(c, SizesOf(c, 4), Head::kGeneration, true);
    ASSERT_FALSE(checked.ok()) << h.want;
    EXPECT_EQ(checked.error().message(), h.want);
    // Another head reads none of these.
    EXPECT_TRUE(CheckSettings(c, SizesOf(c, 4), Head::kClassification, true).ok());
  }
}

// Runs once post-norm (bart) and once pre-norm (pegasus). The checks are that blocks and embedding
// scaling follow NormalizeBefore and ScaleEmbedding.
TEST(BartModelTest, StructureFollowsTheConfiguration) {
  for (bool pre : {false, true}) {
    auto m = New<float>(TinyConfig(pre));
    const auto& enc = *m->Encoder->Layers[0];
    EXPECT_EQ(dynamic_cast<const PreNormSelfAttentionBlock*>(enc.SelfAttention.get()) != nullptr, pre);
    EXPECT_EQ(dynamic_cast<const PostNormFeedForwardBlock*>(enc.FF.get()) != nullptr, !pre);
    const auto& dec = *m->Decoder->Layers[1];
    EXPECT_EQ(dynamic_cast<const PreNormCrossAttentionBlock*>(dec.CrossAttention.get()) != nullptr, pre);
    EXPECT_EQ(m->Decoder->Embeddings->ScaleFactor != nullptr, pre);  // pegasus scales
    if (pre) {
      // With DModel 4 the decoder's scale factor is expected to be 2.0.
      EXPECT_FLOAT_EQ(m->Decoder->Embeddings->ScaleFactor->Item().F32(), 2.0f);
    }
    // The encoder's embeddings point at the model's own token table rather than a copy.
    EXPECT_EQ(m->Encoder->Embeddings->SharedEmbeddings.Model, m->Embeddings);
  }
}

// Bad inputs come back as error values with exact messages, not as crashes.
TEST(BartModelTest, InputErrorsAreValues) {
  auto m = New<float>(TinyConfig(false));
  std::vector<int> ok = {3, 4, 2};
  EXPECT_TRUE(m->ForwardRows(ok).ok());
  struct Case {
    std::vector<int> ids;
    const char* message;
  } cases[] = {
      {{3, 7}, "bart: token id 7 outside the vocabulary of 7 ids"},
      {{-1}, "bart: token id -1 outside the vocabulary of 7 ids"},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3}, "input sequence too long: 9 > 8"},
      {{}, "bart: no token ids"},
  };
  for (const Case& c : cases) {
    auto r = m->ForwardRows(c.ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A decoding step past the position table.
  auto head = NewModelForConditionalGeneration<float>(m);
  auto step = head->DecodingFunc(ok, nullptr, true);
  ASSERT_TRUE(step.ok());
  // The step input is a last id, a current length and an empty cache. A length of 9 reaches past
  // the 8 positions.
  auto out = (*step)({DecodingInput{{3}, 9, {}}});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(ErrInputTooLong()));
  // An unbound token table (as read from a model file).
  m->Decoder->Embeddings->SharedEmbeddings.Model = nullptr;
  EXPECT_EQ(m->ForwardRows(ok).error().message(), "bart: token table not bound");
}

TEST(BartModelTest, DecodingStepMasks) {
  Config c = TinyConfig(false);
  // 24 positions let steps run up to length 19 without hitting the position bound.
  c.MaxPositionEmbeddings = 24;
  auto m = New<double>(c);
  auto head = NewModelForConditionalGeneration<double>(m);
  std::vector<int> src = {3, 4};
  // With zero weights every logit is 0: the masks alone decide which scores are finite.
  auto finite = [](const std::vector<double>& v) {
    std::vector<int> ids;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (std::isfinite(v[i])) ids.push_back(static_cast<int>(i));
    }
    return ids;
  };
  auto adjusted = *head->DecodingFunc(src, nullptr, true);
  auto plain = *head->DecodingFunc(src, nullptr, false);
  auto at = [&](const DecodingStep& step, int cur_len) {
    auto out = step({DecodingInput{{5}, cur_len, {}}});
    EXPECT_TRUE(out.ok());
    return Values((*out)[0].LogProbValue);
  };
  // At length 19, one below MaxLength 20, only the end id 2 stays finite in the adjusted step.
  EXPECT_THAT(finite(at(adjusted, 19)), ElementsAre(2));
  // At length 18 every id but the pad id 1 stays finite.
  EXPECT_THAT(finite(at(adjusted, 18)), ElementsAre(0, 2, 3, 4, 5, 6));
  EXPECT_THAT(finite(at(plain, 7)), ElementsAre(0, 1, 2, 3, 4, 5, 6));
  // The unadjusted scores are a uniform distribution over 7 ids, so each equals -log 7.
  EXPECT_NEAR(at(plain, 7)[0], -std::log(7.0), 1e-12);
  // An empty batch gives an empty result.
  EXPECT_TRUE((*adjusted({})).empty());

  // The processor sees the log-probabilities and its result is returned.
  auto doubled = *head->DecodingFunc(
      src, [](const mat::MatrixPtr& m) { return m->ProdScalar(2); }, false);
  // The processor doubles the log-probabilities, so id 3 scores -2·log 7.
  EXPECT_NEAR(at(doubled, 7)[3], -2 * std::log(7.0), 1e-12);
}

// A decoding session hands each sequence the cache of the beam it came from. The decoder's
// self-attention has weights and its norms scale by one here, so that the scores of a step
// depend on the cache that it continues.
TEST(BartModelTest, DecodingSessionContinuesEachBeamsCache) {
  Config c = TinyConfig(false);
  c.MaxPositionEmbeddings = 24;
  auto m = New<double>(c);
  // A fixed seed of 3 keeps the attention weights, and thus the compared scores, the same on every
  // run.
  mat::rand::LockedRand gen(3);
  for (int i = 0; i < c.VocabSize; ++i) {
    // Row i of the token table becomes {0.3i, 1, -0.2i, 0.5}, giving each id a distinct embedding.
    m->Embeddings->Weights[i]->ReplaceValue(mat::NewDense<double>(
        mat::WithShape(4, 1), mat::WithBacking(std::vector<double>{0.3 * i, 1, -0.2 * i, 0.5})));
  }
  auto ones = [](const auto& norm) {
    norm->W->ReplaceValue(mat::NewDense<double>(mat::WithShape(4, 1),
                                                mat::WithBacking(std::vector<double>(4, 1.0))));
  };
  ones(m->Decoder->Embeddings->Norm);
  for (const auto& layer : m->Decoder->Layers) {
    const auto& self = *dynamic_cast<const PostNormSelfAttentionBlock&>(*layer->SelfAttention).Block;
    self.Attention->Init(gen);
    ones(self.Norm);
    ones(dynamic_cast<const PostNormCrossAttentionBlock&>(*layer->CrossAttention).Block->Norm);
    ones(dynamic_cast<const PostNormFeedForwardBlock&>(*layer->FF).Block->Norm);
  }
  auto head = NewModelForConditionalGeneration<double>(m);
  std::vector<double> projection(7 * 4);
  // Entries run from -0.5 to 1.0 in steps of 0.25; for example, i = 1 gives (5 % 7)·0.25 - 0.5 =
  // 0.75. This makes the logits differ between ids.
  for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = 0.25 * ((i * 5) % 7) - 0.5;
  head->Projection->W->ReplaceValue(
      mat::NewDense<double>(mat::WithShape(7, 4), mat::WithBacking(std::move(projection))));
  const std::vector<int> src = {3, 4, 2};
  // A session over the source with no processor, adjusted scores and 2 beams.
  auto session = DecodingSession::Start(*head, src, nullptr, true, 2);
  ASSERT_TRUE(session.ok()) << session.error().message();
  // The same steps driven by hand, each cache handed on explicitly.
  auto step = *head->DecodingFunc(src, nullptr, true);
  auto scores = [](const std::vector<DecodingOutput>& outs) {
    std::vector<std::vector<double>> v;
    for (const auto& o : outs) v.push_back(Values(o.LogProbValue));
    return v;
  };
  auto values = [](const std::vector<mat::MatrixPtr>& ms) {
    std::vector<std::vector<double>> v;
    for (const auto& m : ms) v.push_back(Values(m));
    return v;
  };

  // Next takes the sequences and the beam each came from. The first step must match a hand step at
  // length 1 with an empty cache.
  auto first = session->Next({{0}}, {0});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto start = *step({{{0}, 1, {}}});
  EXPECT_EQ(values(*first), scores(start));
  // Both beams come from the start; in the step after, sequence 0 goes on from beam 1 and
  // sequence 1 from beam 0.
  auto second = session->Next({{0, 5}, {0, 6}}, {0, 0});
  ASSERT_TRUE(second.ok());
  // By hand, only each sequence's last id is fed, and the earlier ids come in through the cache.
  auto split = *step({{{5}, 2, start[0].NextCache}, {{6}, 2, start[0].NextCache}});
  EXPECT_EQ(values(*second), scores(split));
  // Origins {1, 0}: sequence 0 ([0, 6, 3]) continues beam 1's cache, and sequence 1 ([0, 5, 4])
  // continues beam 0's.
  auto third = session->Next({{0, 6, 3}, {0, 5, 4}}, {1, 0});
  ASSERT_TRUE(third.ok());
  auto swapped = *step({{{3}, 3, split[1].NextCache}, {{4}, 3, split[0].NextCache}});
  auto kept = *step({{{3}, 3, split[0].NextCache}, {{4}, 3, split[1].NextCache}});
  EXPECT_EQ(values(*third), scores(swapped));
  // Reusing the caches in their original order gives other scores, so the equality above shows the
  // session swapped them.
  EXPECT_NE(values(*third), scores(kept));

  // Errors of the encoding and of a step are returned.
  EXPECT_EQ(DecodingSession::Start(*head, {}, nullptr, true, 2).error().message(),
            "bart: no token ids to encode");
  // 25 ids exceed the 24 positions set above, so Next returns the too-long error.
  const std::vector<int> too_long(25, 3);
  auto late = session->Next({too_long}, {0});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrInputTooLong()));
}

// Dumps a pre-norm classification model with distinct embeddings and loads it back. Its
// configuration, label count and outputs must come through unchanged.
TEST(BartModelTest, RecordsRoundTripThroughTheModelFile) {
  auto m = New<float>(TinyConfig(true));
  for (int i = 0; i < 7; ++i) {
    m->Embeddings->Weights[i]->ReplaceValue(mat::NewDense<float>(
        mat::WithShape(4, 1), mat::WithBacking(std::vector<float>{i * 0.1f, 1, -i * 0.2f, 0.5f})));
  }
  auto head = NewModelForSequenceClassification<float>(m);
  std::stringstream s;
  ASSERT_TRUE(nn::Dump(*head, s).ok());
  auto loaded = nn::Load<ModelForSequenceClassification>(s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  auto& l = **loaded;
  // The loaded model's shared token table is unbound until BindSharedEmbeddings is called.
  EXPECT_EQ(l.Bart->Encoder->Embeddings->SharedEmbeddings.Model, nullptr);
  l.Bart->BindSharedEmbeddings();
  EXPECT_TRUE(l.Bart->Config.NormalizeBefore);
  EXPECT_EQ(l.Classifier->Config.OutputSize, 3);
  std::vector<int> ids = {3, 5, 2};
  auto want = head->Forward(ids);
  auto got = l.Forward(ids);
  ASSERT_TRUE(want.ok() && got.ok());
  // The outputs must match exactly, not just within a tolerance.
  EXPECT_EQ(Values(*got), Values(*want));
  EXPECT_EQ(Values(*got).size(), 3u);
}

// Writes a record to a model file and reads it back as the same type.
template <class Record>
common::Status Reload(const Record& r) {
  std::stringstream file;
  RETURN_IF_ERROR(nn::Dump(r, file));
  return nn::Load<Record>(file).status();
}

// A record of the family that a forward pass could not take fails to load with its cause (where it
// used to load and stop the program at its first use); a whole one loads.
TEST(BartModelTest, DamagedRecordsFailToLoad) {
  using Gen = ModelForConditionalGeneration;
  // A generation head over the post-norm (bart) or the pre-norm, scaled (pegasus) model, damaged.
  auto gen = [](std::function<void(Gen&)> damage, bool pre_norm = false) {
    // Deferred, so each case builds a fresh head, damages it and reloads it inside the loop under
    // its own trace.
    return [damage, pre_norm] {
      auto h = NewModelForConditionalGeneration<float>(New<float>(TinyConfig(pre_norm)));
      damage(*h);
      return Reload(*h);
    };
  };
  // Returns the FFN layers of encoder layer 0 by reference, so damage applies to the head itself;
  // item 1 is the activation.
  auto ffn = [](Gen& h) -> auto& {
    return dynamic_cast<PostNormFeedForwardBlock&>(*h.Bart->Encoder->Layers[0]->FF)
        .Block->FFN.items();
  };
  auto norm = [](int size) { return nn::normalization::layernorm::New<float>(size, 1e-5); };
  // An n×1 zero buffer of 32-bit values, the shape of a token mask.
  auto column = [](int n) { return nn::Buf(mat::NewDense<float>(mat::WithShape(n, 1))); };
  struct Case {
    const char* name;
    std::function<common::Status()> reload;
    const char* cause;
  };
  const Case cases[] = {
      {"encoder activation of an unknown kind",
       gen([&](Gen& h) { static_cast<nn::activation::Model&>(*ffn(h)[1]).Activation = 99; }),
       "bart.ModelForConditionalGeneration.Bart: bart.Model.Encoder: bart.Encoder.Layers: "
       "bart.EncoderLayer.FF: bart.PostNormFeedForwardBlock.Block: bart.FeedForwardBlock.FFN: "
       "activation: unknown kind 99"},
      {"feed-forward norm of another size", gen([&](Gen& h) {
         // Swaps the feed-forward block's norm for one of size 5 while the FFN still produces 4
         // values.
         dynamic_cast<PostNormFeedForwardBlock&>(*h.Bart->Encoder->Layers[0]->FF).Block->Norm =
             norm(5);
       }),
       "bart: the feed-forward block's FFN: layer 0 takes 4 values, and 5 reach it"},
      {"decoder attention heads that do not divide the width", gen([](Gen& h) {
         // One decoder self-attention block is rebuilt with 3 heads over width 4, which the heads
         // cannot divide.
         dynamic_cast<PostNormSelfAttentionBlock&>(*h.Bart->Decoder->Layers[1]->SelfAttention)
             .Block->Attention = mha::New<float>(4, 3, true, false);
       }),
       "multiheadattention: 3 heads do not divide the size 4"},
      {"cross-attention block of another width", gen([](Gen& h) {
         auto& b = dynamic_cast<PostNormCrossAttentionBlock&>(
             *h.Bart->Decoder->Layers[0]->CrossAttention);
         b.Block->Attention = mha::New<float>(6, 1, false, true);
         b.Block->Norm = nn::normalization::layernorm::New<float>(6, 1e-5);
       }),
       "bart: a cross-attention block of size 6; \"d_model\" is 4"},
      {"token table against \"vocab_size\"",
       gen([](Gen& h) { h.Bart->Embeddings = nn::embedding::New<float>(6, 4); }),
       "bart: a token table of 6 rows of 4 values; \"vocab_size\" is 7 and \"d_model\" 4"},
      {"position table a row short", gen([](Gen& h) {
         // 8 positions after an offset of 0 need 8 rows, and this table has 7.
         h.Bart->Encoder->Embeddings->PositionalEncoder->Embeddings =
             nn::embedding::New<float>(7, 4);
       }),
       "bart: a position table of 7 rows of 4 values for 8 positions after an offset of 0"},
      {"positions against \"max_position_embeddings\"", gen([](Gen& h) {
         // A decoder encoder of 10 positions, where max_position_embeddings is 8.
         h.Bart->Decoder->Embeddings->PositionalEncoder =
             NewPositionalEncoder<float>(PositionalEncoderConfig{10, 4, 1, 0, "", false});
       }),
       "bart: positions of 4 values, 10 of them after an offset of 0; \"d_model\" is 4, "
       "\"max_position_embeddings\" 8 and the offset 0"},
      {"scaled embeddings without their scale factor",
       gen([](Gen& h) { h.Bart->Encoder->Embeddings->ScaleFactor = nullptr; }, true),
       "bart: the embeddings have no scale factor"},
      {"final norm missing where it is applied",
       gen([](Gen& h) { h.Bart->Decoder->LayerNorm = nullptr; }, true),
       "bart: the decoder has no final norm"},
      {"projection against \"vocab_size\"",
       gen([](Gen& h) { h.Projection = nn::linear::New<float>(4, 6); }),
       "bart: the projection maps 4 values to 6; \"d_model\" is 4 and \"vocab_size\" 7"},
      {"padding mask a value short", gen([&](Gen& h) { h.PadMask = column(6); }),
       "bart: the padding mask holds 6 values; \"vocab_size\" is 7"},
      {"end-of-sequence mask of the other width",
       gen([](Gen& h) { h.EosMask = nn::Buf(mat::NewDense<double>(mat::WithShape(7, 1))); }),
       "bart: the end-of-sequence mask holds 64-bit values for 32-bit states"},
      {"classifier layers of mismatched widths",
       [] {
         auto h = NewModelForSequenceClassification<float>(New<float>(TinyConfig(false)));
         // Replaces classifier layer 2 with one taking 5 values where the previous layer gives 4.
         h->Classifier->Layers.items()[2] = nn::linear::New<float>(5, 3);
         return Reload(*h);
       },
       "bart: the classifier: layer 2 takes 5 values, and 4 reach it"},
      {"classifier of other inputs than the states",
       [] {
         auto h = NewModelForSequenceClassification<float>(New<float>(TinyConfig(false)));
         // Both the configured input size and the first layer take 5, so the classifier agrees
         // with itself but not with the width of 4.
         h->Classifier->Config.InputSize = 5;
         h->Classifier->Layers.items()[0] = nn::linear::New<float>(5, 4);
         return Reload(*h);
       },
       "bart: the classifier takes 5 values; \"d_model\" is 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status s = c.reload();
    // A record that loads anyway yields "(loaded)", which contains no cause, so the case fails
    // with a readable message.
    EXPECT_THAT(s.ok() ? "(loaded)" : s.error().message(), HasSubstr(c.cause));
  }
  // An undamaged head must load in both structures.
  for (bool pre : {false, true}) {
    EXPECT_TRUE(gen([](Gen&) {}, pre)().ok());
  }
}

}  // namespace
}  // namespace draventa::models::bart
