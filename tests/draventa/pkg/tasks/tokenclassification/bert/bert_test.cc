/*
 * Tests the token-classification task from start to finish. Load converts a fixture head into a
 * temporary folder and loads it. The tests compare Classify's words, offsets, labels and
 * probabilities with a torch reference, and check that only the exact lowercase "simple" strategy
 * aggregates. GroupWords and isSpecialToken are probed with hand-made pieces. Other tests cover
 * the input length guard, segment overflow from markers written in the text, getBestClass's
 * softmax and label bounds, and loader errors that name the failing step, each case on its own
 * TempFolder.
 */
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::tokenclassification::bert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// Returns null after recording a failure, so every caller must ASSERT_NE before using the task.
std::unique_ptr<TokenClassification> Load(const TempFolder& dir, const std::string& fixture) {
  ConvertedHead(fixture, "token_classification", dir.path());
  auto task = LoadTokenClassification(dir.path().string());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

// Every word's label and probability against the torch reference, for the real uncased
// vocabulary (lower-casing on) and a cased one; texts are cut from the caller's input.
TEST(TokenClassificationTest, WordsMatchTheReference) {
  for (const char* fixture : {"heads_uncased", "heads_cased"}) {
    SCOPED_TRACE(fixture);
    TempFolder dir;
    auto task = Load(dir, fixture);
    ASSERT_NE(task, nullptr);
    EXPECT_THAT(task->Labels, ElementsAre("O", "B-PER", "I-PER", "B-LOC", "I-LOC"));
    const nlohmann::json expected = ReadJSON(FixtureDir(fixture) / "expected.json");
    for (const auto& input : expected["token_classification"]) {
      const std::string text = input["text"];
      SCOPED_TRACE(text);
      auto r = task->Classify(common::context::Background(), text, {});
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The counts must match first, so the per-index loop below cannot run past either list.
      ASSERT_EQ(r->Tokens.size(), input["tokens"].size());
      for (std::size_t i = 0; i < r->Tokens.size(); ++i) {
        const Token& got = r->Tokens[i];
        const auto& want = input["tokens"][i];
        EXPECT_EQ(got.Text, want["Text"]);
        EXPECT_EQ(got.Start, want["Start"]);
        EXPECT_EQ(got.End, want["End"]);
        EXPECT_EQ(got.Label, want["Label"]);
        // Probabilities are compared within 1e-5 of the reference rather than exactly.
        EXPECT_NEAR(got.Score, want["Score"].get<double>(), 1e-5);
      }
    }
  }
}

TEST(TokenClassificationTest, SimpleStrategyOnlyWhenExactlySimple) {
  TempFolder dir;
  auto task = Load(dir, "heads_uncased");
  ASSERT_NE(task, nullptr);
  const std::string text = "Anna lives in New York.";
  auto plain = task->Classify(common::context::Background(), text, {});
  // Upper-case "SIMPLE" gives the same unaggregated words as no strategy: the strategy name is
  // matched case-sensitively.
  auto upper = task->Classify(common::context::Background(), text, {"SIMPLE"});
  auto simple = task->Classify(common::context::Background(), text, {"simple"});
  ASSERT_TRUE(plain.ok() && upper.ok() && simple.ok());
  EXPECT_EQ(plain->Tokens.size(), 6u);
  EXPECT_EQ(upper->Tokens.size(), 6u);
  // AggregateSimple applied to the plain result is the reference for the "simple" call; only text
  // and label are compared.
  const std::vector<Token> want = AggregateSimple(plain->Tokens);
  ASSERT_EQ(simple->Tokens.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(simple->Tokens[i].Text, want[i].Text);
    EXPECT_EQ(simple->Tokens[i].Label, want[i].Label);
  }
}

// Markers written in the text belong to no word, so words and rows of logits stay in step.
TEST(TokenClassificationTest, MarkersInTheTextAreNoWords) {
  struct Case {
    std::vector<tokenizers::StringOffsetsPair> pieces;
    std::vector<std::pair<int, int>> words;
  };
  // Each case pairs word pieces and their offsets with the word spans GroupWords must form, e.g.
  // "play" 0-4 and "##ing" 4-7 join into one word 0-7.
  const Case cases[] = {
      {{{"play", {0, 4}}, {"##ing", {4, 7}}, {"now", {8, 11}}}, {{0, 7}, {8, 11}}},
      {{{"the", {0, 3}}, {"[MASK]", {4, 10}}, {"sat", {11, 14}}}, {{0, 3}, {11, 14}}},
      {{{"[cls]", {0, 5}}, {"a", {6, 7}}, {"[Sep]", {8, 13}}}, {{6, 7}}},
      // A continuation right after a marker has no word to extend.
      {{{"##x", {0, 1}}, {"[SEP]", {2, 7}}, {"##y", {7, 8}}, {"b", {9, 10}}}, {{9, 10}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& w : GroupWords(c.pieces)) got.emplace_back(w.Start, w.End);
    EXPECT_EQ(got, c.words);
  }
  // Continuation pieces starting "##" and bracketed markers in any letter case count as special;
  // an unclosed bracket or a single "#" does not.
  EXPECT_TRUE(isSpecialToken("##s"));
  EXPECT_TRUE(isSpecialToken("[mask]"));
  EXPECT_FALSE(isSpecialToken("[MASK"));
  EXPECT_FALSE(isSpecialToken("#s"));
}

TEST(TokenClassificationTest, LengthGuardAndBadLabels) {
  TempFolder dir;
  auto task = Load(dir, "heads_cased");
  ASSERT_NE(task, nullptr);
  // 38 words and the two markers fill the 40 positions; one more word does not fit.
  std::string text;
  // Each "cat " is one piece, so 38 of them plus [CLS] and [SEP] make exactly 40; a 39th makes the
  // 41 in the error.
  for (int i = 0; i < 38; ++i) text += "cat ";
  EXPECT_TRUE(task->Classify(common::context::Background(), text, {}).ok());
  auto too_long = task->Classify(common::context::Background(), text + "cat", {});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "input sequence too long: 41 > 40");
  EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));

  // A "[SEP]" written in the text moves the segment on; past the model's two segment types the
  // call fails instead of stopping the program.
  auto segments = task->Classify(common::context::Background(), "a [SEP] b [SEP] c", {});
  // Pieces [CLS] a [SEP] b [SEP] c put "c" at index 5, after two [SEP]s, so it falls in segment 2,
  // past segment types 0 and 1.
  ASSERT_FALSE(segments.ok());
  EXPECT_THAT(segments.error().message(), StartsWith("bert: word piece 5 is in segment 2"));

  const double row[] = {0.1, 3.0, 0.2};
  task->Labels = {"O", "B-PER", "I-PER"};
  auto best = task->getBestClass(row, 3);
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(best->first, "B-PER");
  // The score is the softmax of the winning logit, e^3 / (e^0.1 + e^3 + e^0.2).
  EXPECT_NEAR(best->second, std::exp(3.0) / (std::exp(0.1) + std::exp(3.0) + std::exp(0.2)),
              1e-12);
  const double tie[] = {1.0, 1.0};
  // On a tie the lowest index wins.
  EXPECT_EQ(task->getBestClass(tie, 2)->first, "O");
  task->Labels = {"O"};
  // With one label, the best index 1 has no name, so the call returns an error instead of indexing
  // past Labels.
  auto outside = task->getBestClass(row, 3);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "token classification: classifier output 1 has no label (1 labels)");
  // An empty row is refused as well.
  EXPECT_FALSE(task->getBestClass(row, 0).ok());
  // The whole call gives the same error, not a crash.
  EXPECT_FALSE(task->Classify(common::context::Background(), "cat", {}).ok());
  // Empty text succeeds with no tokens even with the one-label table, because getBestClass is
  // never reached.
  EXPECT_TRUE(task->Classify(common::context::Background(), "", {})->Tokens.empty());
}

TEST(TokenClassificationTest, LoaderFailuresNameTheStep) {
  struct Case {
    const char* file;
    const char* content;  // null: the file is removed
    const char* want;
    const char* cause = "";
  };
  // cause defaults to "", which HasSubstr always matches, so only the config case checks a detail
  // of the cause.
  const Case cases[] = {
      {"vocab.txt", nullptr, "failed to load vocabulary for token classification: "},
      {"tokenizer_config.json", "[", "failed to load tokenizer config for token classification: "},
      {"config.json", nullptr, "failed to load config for token classification: "},
      {"config.json", R"({"id2label": {"0": "O", "x": "B-PER"}})",
       "failed to load config for token classification: ",
       "config.json\": \"id2label\" key \"x\" is not a whole number ("},
      {"mirel_model.bin", "not a model", "failed to load bert model: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempFolder dir;
    // Each case starts from a freshly converted folder, so the damage done by one case cannot
    // reach the next.
    ConvertedHead("heads_cased", "token_classification", dir.path());
    if (c.content == nullptr) {
      std::filesystem::remove(dir.path() / c.file);
    } else {
      WriteText(dir.path() / c.file, c.content);
    }
    auto task = LoadTokenClassification(dir.path().string());
    ASSERT_FALSE(task.ok());
    EXPECT_THAT(task.error().message(), StartsWith(c.want));
    EXPECT_THAT(task.error().message(), HasSubstr(c.cause));
  }
}

}  // namespace
}  // namespace draventa::tasks::tokenclassification::bert
