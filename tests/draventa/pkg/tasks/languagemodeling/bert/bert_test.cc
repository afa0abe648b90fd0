/*
 * Tests the BERT masked-language-model task: the top-k helper selectTopK, predictions against the
 * reference values in each fixture's expected.json, marker handling and counts, tokenization that
 * keeps "[MASK]" whole, and the step that loader errors name. Each test builds a converted folder
 * of the "masked_lm" head of the "heads_uncased" or "heads_cased" fixture in a temporary folder
 * through ConvertedHead, then opens it with LoadMaskedLanguageModel. The Load helper below does
 * both steps and returns null when the load fails, so every caller must ASSERT_NE on its result
 * before use.
 */
#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::languagemodeling::bert {
namespace {

using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// Converts the "masked_lm" head of `fixture` into `dir` and loads it; a failed load is reported
// with its message through EXPECT_TRUE, and the caller gets nullptr instead of an object.
std::unique_ptr<LanguageModel> Load(const TempFolder& dir, const std::string& fixture) {
  ConvertedHead(fixture, "masked_lm", dir.path());
  auto task = LoadMaskedLanguageModel(dir.path().string());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

// Worked trace of the first case, as the rules below require: with k 3 the slots take ids 0, 1, 2
// (0.1, 0.3, 0.3). Id 3 (0.2) beats the minimum 0.1 and overwrites slot 0, and id 4 (0.1) is below
// the new minimum 0.2. Sorting by descending score then gives 1, 2, 3.
TEST(SelectTopKTest, SlotRules) {
  struct Case {
    std::vector<double> probs;
    int k;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {{0.1, 0.3, 0.3, 0.2, 0.1}, 3, {1, 2, 3}},
      // The value at id 3 overwrites slot 1 (the minimum 0.1); the stable sort keeps slot order
      // among equal values.
      {{0.2, 0.1, 0.2, 0.2}, 3, {0, 3, 2}},
      // A value equal to the minimum does not take its slot.
      {{0.1, 0.5, 0.1, 0.1}, 2, {1, 0}},
      // The first slot holding the smallest value is the one overwritten.
      {{0.1, 0.1, 0.5, 0.3}, 2, {2, 3}},
      {{0.2, 0.5, 0.5}, 1, {1}},  // lowest id on a tie
      {{0.2, 0.5}, 5, {1, 0}},    // k past the vector: every id once
      {{0.2, 0.5}, 0, {}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    // Each returned Score is compared exactly with probs at its Index, so a pair must carry the
    // input value unchanged. The empty-vector case passes data() with size 0.
    for (const IndexScorePair& p : selectTopK(c.probs.data(), c.probs.size(), c.k)) {
      ids.push_back(p.Index);
      EXPECT_EQ(p.Score, c.probs[static_cast<std::size_t>(p.Index)]);
    }
    EXPECT_EQ(ids, c.ids) << "k " << c.k;
  }
}

// Words and probabilities against the torch reference, for the real uncased vocabulary (where
// the text is lower-cased around the markers) and a cased one ("[UNK]" for ids past it), K 1 and
// 5, markers before a full stop and inside a word included.
TEST(LanguageModelTest, PredictionsMatchTheReference) {
  for (const char* fixture : {"heads_uncased", "heads_cased"}) {
    SCOPED_TRACE(fixture);
    TempFolder dir;
    auto task = Load(dir, fixture);
    ASSERT_NE(task, nullptr);
    // Each "masked_lm" entry gives a text, its K, and one token per marker with Start, End, Words
    // and Scores.
    const nlohmann::json expected = ReadJSON(FixtureDir(fixture) / "expected.json");
    for (const auto& input : expected["masked_lm"]) {
      const std::string text = input["text"];
      SCOPED_TRACE(text);
      auto r = task->Predict(common::context::Background(), text, {input["k"].get<int>()});
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->Tokens.size(), input["tokens"].size());
      for (std::size_t i = 0; i < r->Tokens.size(); ++i) {
        const Token& got = r->Tokens[i];
        const auto& want = input["tokens"][i];
        EXPECT_EQ(got.Start, want["Start"]);
        EXPECT_EQ(got.End, want["End"]);
        EXPECT_EQ(got.Words, want["Words"].get<std::vector<std::string>>());
        const auto scores = want["Scores"].get<std::vector<double>>();
        ASSERT_EQ(got.Scores.size(), scores.size());
        // Scores are compared within 1e-6 because they come from a float model, while Words must
        // match the reference exactly.
        for (std::size_t j = 0; j < scores.size(); ++j) EXPECT_NEAR(got.Scores[j], scores[j], 1e-6);
      }
    }
  }
}

TEST(LanguageModelTest, MarkersAndCounts) {
  TempFolder dir;
  auto task = Load(dir, "heads_cased");
  ASSERT_NE(task, nullptr);
  // K 0 means 10; two markers ordered by Start.
  auto r = task->Predict(common::context::Background(), "The [MASK] sat on the [MASK].", {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Tokens.size(), 2u);
  EXPECT_EQ(r->Tokens[0].Start, 4);
  EXPECT_EQ(r->Tokens[1].Start, 22);
  for (const Token& t : r->Tokens) {
    EXPECT_EQ(t.Words.size(), 10u);
    // Checking the reversed range for ascending order means the scores run from highest to lowest.
    EXPECT_TRUE(std::is_sorted(t.Scores.rbegin(), t.Scores.rend()));
  }
  // K past the model's 47 outputs gives every id once.
  auto all = task->Predict(common::context::Background(), "[MASK]", {100});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Tokens.at(0).Words.size(), 47u);

  // A negative K is refused with an error rather than treated as 0 or as "all".
  auto negative = task->Predict(common::context::Background(), "[MASK]", {-1});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "language modeling: K -1 is negative");
  // Text without a marker loads fine and yields no tokens; the arrow dereference relies on that
  // result being ok.
  EXPECT_TRUE(task->Predict(common::context::Background(), "The cat", {})->Tokens.empty());
  // A lower-case marker is no marker.
  EXPECT_TRUE(task->Predict(common::context::Background(), "The [mask]", {})->Tokens.empty());

  // 37 "cat " words plus the marker are 38 words and pass, while one more word makes 39 and is
  // reported as 41. The count in the message is therefore two above the text's word count here,
  // against a limit of 40.
  std::string text;
  for (int i = 0; i < 37; ++i) text += "cat ";
  EXPECT_TRUE(task->Predict(common::context::Background(), text + "[MASK]", {}).ok());
  auto too_long = task->Predict(common::context::Background(), text + "cat [MASK]", {});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "input sequence too long: 41 > 40");
  // Is matches the error kind, so callers can detect ErrInputTooLong without parsing the message.
  EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));
}

// The `lower` flag selects lower-casing. A lower-case "[mask]" is split like any text, and "É"
// without lower-casing finds no entry in the uncased vocabulary, so it becomes "[UNK]".
TEST(LanguageModelTest, MasksKeptWholeAndUpperCase) {
  TempFolder dir;
  ConvertedHead("heads_uncased", "masked_lm", dir.path());
  auto task = LoadMaskedLanguageModel(dir.path().string());
  ASSERT_TRUE(task.ok());
  struct Case {
    const char* text;
    bool lower;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"The [MASK] Sat.", true, {"the", "[MASK]", "sat", "."}},
      {"x[MASK].", true, {"x", "[MASK]", "."}},
      {"[MASK][MASK]", true, {"[MASK]", "[MASK]"}},
      {"The [mask]", true, {"the", "[", "mask", "]"}},
      {"É [MASK]", false, {"[UNK]", "[MASK]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pieces;
    std::vector<std::int64_t> starts;
    for (const auto& p :
         internal::bert::TokenizeKeepingMasks((*task)->Tokenizer, c.text, c.lower)) {
      pieces.push_back(p.String);
      starts.push_back(p.Offsets.Start);
    }
    EXPECT_EQ(pieces, c.pieces);
  }
  // The offsets count characters, not bytes: "é" is one code point, so the marker spans 1 to 7 and
  // the final "é" starts at 7.
  auto offsets = internal::bert::TokenizeKeepingMasks((*task)->Tokenizer, "é[MASK]é", true);
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_EQ(offsets[1].Offsets.Start, 1);
  EXPECT_EQ(offsets[1].Offsets.End, 7);
  EXPECT_EQ(offsets[2].Offsets.Start, 7);
}

// Each case damages one file of a fresh converted folder, and only the message prefix is checked.
// Vocabulary and tokenizer-config failures name the step "for language modeling", while a
// model-file failure names only the bert model.
TEST(LanguageModelTest, LoaderFailuresNameTheStep) {
  struct Case {
    const char* file;
    const char* content;  // null: the file is removed
    const char* want;
  };
  const Case cases[] = {
      {"vocab.txt", nullptr, "failed to load vocabulary for language modeling: "},
      {"tokenizer_config.json", nullptr, "failed to load tokenizer config for language modeling: "},
      {"mirel_model.bin", "x", "failed to load bert model: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempFolder dir;
    ConvertedHead("heads_cased", "masked_lm", dir.path());
    if (c.content == nullptr) {
      std::filesystem::remove(dir.path() / c.file);
    } else {
      WriteText(dir.path() / c.file, c.content);
    }
    auto task = LoadMaskedLanguageModel(dir.path().string());
    ASSERT_FALSE(task.ok());
    EXPECT_THAT(task.error().message(), StartsWith(c.want));
  }
}

}  // namespace
}  // namespace draventa::tasks::languagemodeling::bert
