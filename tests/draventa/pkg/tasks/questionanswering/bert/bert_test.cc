/*
 * Tests the BERT question-answering task at two levels: through a task loaded from a converted
 * head folder, and through the helpers `checkOptions`, `searchCandidates` and `getBestIndices`
 * called directly. Each loaded test converts a fixture into a fresh temporary folder with `Load`.
 * It then compares the answers, offsets and scores against reference values or against the rules
 * for options and candidates. The last test also damages the folder to check the length guard and
 * the loader's error messages.
 */
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::questionanswering::bert {
namespace {

using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// Converts the fixture's question-answering head into `dir` and loads it. A failure is only a
// non-fatal expectation here, so it returns null and callers must `ASSERT_NE` before using the
// task.
std::unique_ptr<QuestionAnswering> Load(const TempFolder& dir, const std::string& fixture) {
  ConvertedHead(fixture, "question_answering", dir.path());
  auto task = LoadQuestionAnswering(dir.path().string());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

// Spans, offsets (characters, also past a non-ASCII letter), trimmed texts and scores against the
// torch reference, with the default options and with wide ones.
TEST(QuestionAnsweringTest, AnswersMatchTheReference) {
  // Both fixtures are checked, so cased and lower-casing tokenizers give the same offsets into the
  // original passage.
  for (const char* fixture : {"heads_uncased", "heads_cased"}) {
    SCOPED_TRACE(fixture);
    TempFolder dir;
    auto task = Load(dir, fixture);
    ASSERT_NE(task, nullptr);
    const nlohmann::json expected = ReadJSON(FixtureDir(fixture) / "expected.json");
    for (const auto& input : expected["question_answering"]) {
      SCOPED_TRACE(input["passage"].get<std::string>());
      Options o;
      // `MaxAnswerLength` is not set and keeps the default of a fresh `Options`.
      o.MaxAnswers = input["options"]["MaxAnswers"];
      o.MaxCandidates = input["options"]["MaxCandidates"];
      o.MinScore = input["options"]["MinScore"];
      auto r =
          task->ExtractAnswer(common::context::Background(), input["question"].get<std::string>(),
                              input["passage"].get<std::string>(), o);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->Answers.size(), input["answers"].size());
      for (std::size_t i = 0; i < r->Answers.size(); ++i) {
        const Answer& got = r->Answers[i];
        const auto& want = input["answers"][i];
        EXPECT_EQ(got.Text, want["Text"]);
        EXPECT_EQ(got.Start, want["Start"]);
        EXPECT_EQ(got.End, want["End"]);
        // Scores come from a float model and are compared with a tolerance; texts and offsets must
        // match exactly.
        EXPECT_NEAR(got.Score, want["Score"].get<double>(), 1e-5);
      }
    }
  }
}

TEST(QuestionAnsweringTest, OptionsDefaultsAndRefusals) {
  // The aggregate order is MaxAnswers, MaxAnswerLength, MinScore, MaxCandidates, as the field
  // checks and error messages below show.
  struct Case {
    Options in;
    Options want;
    const char* error;  // null: accepted
  };
  // Zero fields take defaults (answers 3, length 20, score 0.1, candidates 3), and -0.0 counts as
  // zero. A length of -1 is kept, while a negative answer or candidate count is refused.
  const Case cases[] = {
      {{0, 0, 0, 0}, {3, 20, 0.1, 3}, nullptr},
      {{1, 2, -0.0, 4}, {1, 2, 0.1, 4}, nullptr},
      {{5, -1, 0.5, 7}, {5, -1, 0.5, 7}, nullptr},
      {{-1, 0, 0, 0}, {}, "question-answering: MaxAnswers -1 is negative"},
      {{0, 0, 0, -2}, {}, "question-answering: MaxCandidates -2 is negative"},
  };
  for (const Case& c : cases) {
    Options o = c.in;
    // `checkOptions` fills defaults into `o` in place, so the fields are checked on `o` and not on
    // `c.in`.
    common::Status s = checkOptions(o);
    if (c.error != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(o.MaxAnswers, c.want.MaxAnswers);
    EXPECT_EQ(o.MaxAnswerLength, c.want.MaxAnswerLength);
    EXPECT_EQ(o.MinScore, c.want.MinScore);
    EXPECT_EQ(o.MaxCandidates, c.want.MaxCandidates);
  }
}

TEST(QuestionAnsweringTest, CandidateRules) {
  TempFolder dir;
  auto task = Load(dir, "heads_cased");
  ASSERT_NE(task, nullptr);
  const std::string q = "Who lives in Paris?";
  const std::string p = "Anna lives in Paris, and Marie in New York.";
  auto ask = [&](Options o) {
    auto r = task->ExtractAnswer(common::context::Background(), q, p, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Answers : std::vector<Answer>{};
  };

  // MaxCandidates 3: at most 9 spans, whose scores sum to 1.
  auto all = ask({100, 0, 1e-300, 3});
  EXPECT_GE(all.size(), 1u);
  EXPECT_LE(all.size(), 9u);
  double sum = 0;
  for (const Answer& a : all) sum += a.Score;
  EXPECT_NEAR(sum, 1.0, 1e-9);
  // Answers come best first.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].Score, all[i].Score);

  // MaxAnswerLength 1: single pieces only.
  for (const Answer& a : ask({100, 1, 1e-300, 8})) {
    // A single piece holds no blank, and on this ASCII passage its character span is exactly its
    // text length.
    EXPECT_EQ(a.Text.find(' '), std::string::npos) << a.Text;
    EXPECT_EQ(a.End - a.Start, static_cast<std::int64_t>(a.Text.size()));
  }
  // A negative length allows no span; a high threshold leaves nothing; neither is an error.
  EXPECT_TRUE(ask({100, -1, 1e-300, 8}).empty());
  // With three starts and three ends the best share is well below 0.99, so every span is dropped.
  EXPECT_TRUE(ask({100, 0, 0.99, 3}).empty());
  // Cut to MaxAnswers.
  EXPECT_EQ(ask({2, 0, 1e-300, 3}).size(), std::min<std::size_t>(2, all.size()));

  // `o` is passed by reference, so the defaults filled in during the call are visible afterwards.
  Options o;
  auto empty = task->ExtractAnswer(common::context::Background(), q, "", o);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Answers.empty());
  EXPECT_EQ(o.MaxAnswers, 3);  // defaults written back

  Options bad{-1, 0, 0, 0};
  // Invalid options fail the call itself and do not give an empty answer list.
  EXPECT_FALSE(task->ExtractAnswer(common::context::Background(), q, p, bad).ok());
}

TEST(QuestionAnsweringTest, SpanTextsAreTrimmedAndCutAtCharacters) {
  const std::vector<tokenizers::StringOffsetsPair> pieces = {
      {"é", {0, 1}}, {"a", {1, 4}}, {"b", {4, 7}}};
  const std::string passage = "é  a b ";
  // The arguments are start indices {0,1}, end indices {2,0}, start scores, end scores, pieces and
  // the maximum length 20. Each score adds the start score at the start index to the end score at
  // the end index: (0,2) gives 1 + 6 = 7. Results follow start order, then end order, and are not
  // sorted by score.
  auto c = searchCandidates({0, 1}, {2, 0}, {1, 2, 3}, {4, 5, 6}, pieces, passage, 20);
  ASSERT_EQ(c.size(), 3u);  // (0,2), (0,0), (1,2); (1,0) ends before it starts
  EXPECT_EQ(c[0].Text, "é  a b");
  EXPECT_EQ(c[0].Start, 0);
  // Offsets count characters, not bytes: "é" is one character, and "b" ends at 7 even though the
  // passage has 8 bytes. The trailing blank is cut from the text but not from `End`.
  EXPECT_EQ(c[0].End, 7);
  EXPECT_EQ(c[0].Score, 1 + 6);
  EXPECT_EQ(c[1].Text, "é");
  // A span whose characters begin with blanks loses them; its offsets stay.
  EXPECT_EQ(c[2].Text, "a b");
  EXPECT_EQ(c[2].Start, 1);
  EXPECT_EQ(c[2].End, 7);

  // Gives the indices of the k largest values, largest first: 3 at index 1, then 2 at index 3. A k
  // past the size gives every index, and an empty input gives none.
  EXPECT_EQ(getBestIndices({0.5, 3, 1, 2}, 2), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(getBestIndices({0.5, 3}, 5), (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(getBestIndices({}, 3).empty());
}

TEST(QuestionAnsweringTest, LengthGuardAndLoader) {
  TempFolder dir;
  auto task = Load(dir, "heads_cased");
  ASSERT_NE(task, nullptr);
  // Question 2 pieces, passage 35 pieces, 3 markers: exactly the 40 positions.
  std::string passage;
  for (int i = 0; i < 35; ++i) passage += "cat ";
  Options o;
  EXPECT_TRUE(task->ExtractAnswer(common::context::Background(), "Who?", passage, o).ok());
  // The passage ends in a blank, so the extra "cat" is one more piece, making 41.
  auto too_long = task->ExtractAnswer(common::context::Background(), "Who?", passage + "cat", o);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "input sequence too long: 41 > 40");
  // The error can be matched against the `ErrInputTooLong` sentinel as well as by its text.
  EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));

  // The folder loaded above loses its vocabulary, so a new load fails at the vocabulary step.
  std::filesystem::remove(dir.path() / "vocab.txt");
  auto no_vocab = LoadQuestionAnswering(dir.path().string());
  ASSERT_FALSE(no_vocab.ok());
  EXPECT_THAT(no_vocab.error().message(),
              StartsWith("failed to load vocabulary for question-answering: "));
  TempFolder broken;
  ConvertedHead("heads_cased", "question_answering", broken.path());
  // A one-byte model file passes conversion of the rest of the folder but fails the model read.
  WriteText(broken.path() / "mirel_model.bin", "x");
  auto no_model = LoadQuestionAnswering(broken.path().string());
  ASSERT_FALSE(no_model.ok());
  EXPECT_THAT(no_model.error().message(), StartsWith("failed to load bert model: "));
}

}  // namespace
}  // namespace draventa::tasks::questionanswering::bert
