/*
 * Tests the BERT text-classification task. One part checks loading a converted
 * sequence-classification folder, with labels in index order and probabilities matching the
 * reference, sorted best first. Others cover the input length guard and segment counting when
 * "[SEP]" is written in cased text. The rest covers loader errors that name the failing step, and
 * `ID2Label`, which turns the "id2label" map into a list indexed by label id or fails on keys that
 * are not whole numbers. Damaged folders are always fresh temporary copies, so a failed load never
 * touches the folder of another case.
 */
#include "draventa/pkg/tasks/textclassification/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::textclassification::bert {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

TEST(TextClassificationTest, LabelsBestFirstWithReferenceProbabilities) {
  TempFolder dir;
  ConvertedFixture("bert_sequence_classification", dir.path());
  auto task = LoadTextClassification(dir.path().string());
  ASSERT_TRUE(task.ok()) << task.error().message();
  // Labels come from the config's "id2label", ordered by their numeric id.
  EXPECT_THAT((*task)->Labels, ElementsAre("negative", "neutral", "positive"));

  const nlohmann::json expected =
      ReadJSON(FixtureDir("bert_sequence_classification") / "expected.json");
  for (const auto& input : expected["inputs"]) {
    // Reference entries without a text are skipped.
    if (!input.contains("text")) continue;
    SCOPED_TRACE(input["text"].get<std::string>());
    auto r = (*task)->Classify(common::context::Background(), input["text"].get<std::string>());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<double> probs = input["probabilities"].get<std::vector<double>>();
    std::vector<std::size_t> order = {0, 1, 2};
    // Label indices are sorted by falling reference probability. The stable sort keeps ties in
    // index order, so the expected order is defined.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return probs[a] > probs[b]; });
    ASSERT_EQ(r->Labels.size(), 3u);
    ASSERT_EQ(r->Scores.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r->Labels[i], (*task)->Labels[order[i]]);
      EXPECT_NEAR(r->Scores[i], probs[order[i]], 1e-5);
    }
  }

  std::string long_text;
  // Fifteen pieces plus the two markers make 17 positions, one past the 16 the model allows.
  for (int i = 0; i < 15; ++i) long_text += "dog ";
  auto too_long = (*task)->Classify(common::context::Background(), long_text);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "input sequence too long: 17 > 16");
  EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));
}

// Without lower-casing a "[SEP]" written in the text starts a new segment; one past the model's
// two token types is an error (it stopped the program), and the task stays usable.
TEST(TextClassificationTest, SeparatorsInCasedTextPastTheTokenTypesFail) {
  TempFolder dir;
  ConvertedFixture("bert_sequence_classification", dir.path());
  // Without lower-casing, a "[SEP]" in the text stays one special piece and starts a new segment.
  EditJSON(dir.path() / "tokenizer_config.json",
           [](nlohmann::json& j) { j["do_lower_case"] = false; });
  auto task = LoadTextClassification(dir.path().string());
  ASSERT_TRUE(task.ok()) << task.error().message();
  // One separator puts the rest in segment 1, which the two token types still cover.
  EXPECT_TRUE((*task)->Classify(common::context::Background(), "the cat [SEP] sat").ok());
  // The pieces are [CLS] the cat [SEP] sat [SEP] here. The second [SEP] at index 5 ends segment 1,
  // so "here" at index 6 falls in segment 2.
  auto r = (*task)->Classify(common::context::Background(), "the cat [SEP] sat [SEP] here");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "bert: word piece 6 is in segment 2; the model has 2 segment types");
  // The failed call leaves the task usable.
  EXPECT_TRUE((*task)->Classify(common::context::Background(), "the cat sat").ok());
}

TEST(TextClassificationTest, LoaderFailuresNameTheStep) {
  TempFolder dir;
  ConvertedFixture("bert_sequence_classification", dir.path());
  // An "id2label" that is a number and not an object fails while the config is read.
  WriteText(dir.path() / "config.json", "{\"id2label\": 3}");
  auto task = LoadTextClassification(dir.path().string());
  ASSERT_FALSE(task.ok());
  EXPECT_THAT(task.error().message(),
              StartsWith("failed to load config for text classification: "));

  // The bare model has neither a BERT part nor a classifier.
  TempFolder bare;
  CopyFixture("bert_sequence_classification", bare.path());
  // "BertBase" as the architecture makes the converter store the bare model, with no BERT part or
  // classifier.
  EditJSON(bare.path() / "config.json",
           [](nlohmann::json& j) { j["architectures"] = {"BertBase"}; });
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(converter::bert::Convert<float>(bare.path().string(), true).ok());
  ::testing::internal::GetCapturedStdout();
  task = LoadTextClassification(bare.path().string());
  ASSERT_FALSE(task.ok());
  EXPECT_THAT(task.error().message(), StartsWith("failed to load bert model: "));
}

TEST(ID2LabelTest, LabelsByIndex) {
  struct Case {
    std::map<std::string, std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"LABEL_0", "LABEL_1"}},
      {{{"1", "POSITIVE"}, {"0", "NEGATIVE"}}, {"NEGATIVE", "POSITIVE"}},
      {{{"+1", "b"}, {"0", "a"}}, {"a", "b"}},
      // Keys outside 0..n-1 name no entry: the list is never written out of bounds.
      {{{"1", "b"}, {"2", "c"}}, {"", "b"}},
      {{{"-1", "x"}}, {""}},
  };
  for (const Case& c : cases) {
    auto labels = ID2Label(c.in);
    ASSERT_TRUE(labels.ok()) << labels.error().message();
    EXPECT_EQ(*labels, c.want);
  }
}

// A key that is not a whole number is an error naming the key (it used to end the program).
TEST(ID2LabelTest, KeysThatAreNotWholeNumbersFail) {
  struct Case {
    std::map<std::string, std::string> in;
    const char* want;
  };
  const Case cases[] = {
      {{{"0", "a"}, {"x", "b"}}, R"("id2label" key "x" is not a whole number)"},
      {{{"", "a"}}, R"("id2label" key "" is not a whole number)"},
      {{{"-", "a"}}, R"("id2label" key "-" is not a whole number)"},
      {{{"1.0", "a"}}, R"("id2label" key "1.0" is not a whole number)"},
      {{{"99999999999999999999", "a"}},
       R"("id2label" key "99999999999999999999" is not a whole number within 64 bits)"},
  };
  for (const Case& c : cases) {
    auto labels = ID2Label(c.in);
    ASSERT_FALSE(labels.ok()) << c.want;
    EXPECT_EQ(labels.error().message(), c.want);
  }
}

// A folder whose "id2label" has a key that is not a number fails to load, naming the file and the
// key (it used to end the program); the process goes on, and a good folder loads and classifies.
TEST(TextClassificationTest, LabelKeyThatIsNotANumberFailsTheLoad) {
  TempFolder bad;
  ConvertedFixture("bert_sequence_classification", bad.path());
  EditJSON(bad.path() / "config.json", [](nlohmann::json& j) {
    // "x" alone makes the load fail, even though "1" is valid.
    j["id2label"] = {{"x", "NEG"}, {"1", "POS"}};
  });
  auto task = LoadTextClassification(bad.path().string());
  ASSERT_FALSE(task.ok());
  // The load error wraps the `ID2Label` message with the config file's path and the hint to remove
  // the model folder.
  EXPECT_EQ(task.error().message(),
            "failed to load config for text classification: \"" +
                (bad.path() / "config.json").string() +
                R"(": "id2label" key "x" is not a whole number (removing the model folder ")" +
                bad.path().string() + "\" fetches its files again)");

  TempFolder good;
  // A good folder, loaded after the failure, still loads and classifies.
  ConvertedFixture("bert_sequence_classification", good.path());
  task = LoadTextClassification(good.path().string());
  ASSERT_TRUE(task.ok()) << task.error().message();
  auto r = (*task)->Classify(common::context::Background(), "the cat sat");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Labels.size(), 3u);
}

}  // namespace
}  // namespace draventa::tasks::textclassification::bert
