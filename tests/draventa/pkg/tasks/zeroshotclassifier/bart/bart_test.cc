#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "draventa/pkg/tasks/bart_folder.h"
#include "mirel/mat/matrix.h"
#include "mirel/nn/linear/linear.h"

namespace draventa::tasks::zeroshotclassifier::bart {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using tasks::testing::ReadJSON;

// The converted zero-shot fixture; `edit` changes "config.json" first.
class Folder : public tasks::testing::BartFolder {
 public:
  explicit Folder(const std::function<void(nlohmann::json&)>& edit = nullptr)
      : BartFolder("bart_zeroshot", edit) {}
};

std::unique_ptr<ZeroShotClassifier> Load(const Folder& f) {
  EXPECT_TRUE(f.converted());
  auto task = LoadZeroShotClassifier(f.path());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

// Each label's score, by the label's position in `labels` (the response is ordered by score).
std::vector<double> ScoresByLabel(const Response& r, const std::vector<std::string>& labels) {
  std::vector<double> out(labels.size(), -1);
  std::vector<bool> used(r.Labels.size(), false);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = 0; j < r.Labels.size(); ++j) {
      if (!used[j] && r.Labels[j] == labels[i]) {
        out[i] = r.Scores[j];
        used[j] = true;
        break;
      }
    }
  }
  return out;
}

// Single scoring (each label on its own; also one label without MultiLabel) and joint scoring
// (softmax over the labels' entailment logits) against the torch reference.
TEST(ZeroShotTest, ScoresMatchTheTorchReference) {
  Folder f;
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  const nlohmann::json want = ReadJSON(tasks::testing::BartFixtureDir("bart_zeroshot") / "expected.json");
  for (const auto& c : want["cases"]) {
    const auto labels = c["labels"].get<std::vector<std::string>>();
    SCOPED_TRACE(c["premise"].get<std::string>());
    for (bool multi : {true, false}) {
      Parameters p{labels, c["template"], multi};
      auto r = task->Classify(common::context::Background(), c["premise"].get<std::string>(), p);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->Labels.size(), labels.size());
      const bool single = multi || labels.size() == 1;
      const auto expected = c[single ? "single" : "joint"].get<std::vector<double>>();
      const auto got = ScoresByLabel(*r, labels);
      double sum = 0;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5) << labels[i] << (multi ? " multi" : " joint");
        EXPECT_GT(got[i], 0);
        EXPECT_LT(got[i], 1);
        sum += got[i];
      }
      if (!single) {
        EXPECT_NEAR(sum, 1, 1e-9);
      }
      for (std::size_t i = 1; i < r->Scores.size(); ++i) EXPECT_GE(r->Scores[i - 1], r->Scores[i]);
    }
  }
}

TEST(ZeroShotTest, HypothesesFromTheTemplate) {
  struct Case {
    const char* templ;
    const char* label;
    const char* want;
  };
  for (const Case& c : {Case{"This example is {}.", "sports", "This example is sports."},
                        Case{"no placeholder", "sports", "no placeholder"},
                        Case{"{} and {}{}", "x", "x and xx"}, Case{"{", "x", "{"},
                        Case{"", "x", ""}}) {
    EXPECT_EQ(Hypothesis(c.templ, c.label), c.want) << c.templ;
  }
}

TEST(ZeroShotTest, EdgeCases) {
  Folder f;
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  const std::string premise = "the cat is on the hat.";

  // A template without "{}" gives every label the same hypothesis: equal scores keep the order.
  auto same = task->Classify(common::context::Background(), premise,
                             {{"rain", "cat", "hat"}, "this is no", false});
  ASSERT_TRUE(same.ok());
  EXPECT_THAT(same->Labels, ElementsAre("rain", "cat", "hat"));
  for (double s : same->Scores) EXPECT_NEAR(s, 1.0 / 3, 1e-9);

  // No labels: nothing, and no error.
  auto none = task->Classify(common::context::Background(), premise, {{}, "this is {}.", false});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Labels.empty());
  EXPECT_TRUE(none->Scores.empty());

  // A cancelled context changes nothing.
  auto [ctx, cancel] = common::context::WithCancel();
  cancel();
  const Parameters p{{"rain", "a cat"}, "this is {}.", false};
  auto live = task->Classify(common::context::Background(), premise, p);
  auto cancelled = task->Classify(ctx, premise, p);
  ASSERT_TRUE(live.ok() && cancelled.ok());
  EXPECT_EQ(live->Labels, cancelled->Labels);
  EXPECT_EQ(live->Scores, cancelled->Scores);
}

TEST(ZeroShotTest, LengthLimitsAndFailedCallsLeaveTheTaskUsable) {
  Folder f;  // "max_length" 12, position tables of 40
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  const Parameters p{{"rain"}, "this is {}.", false};
  // 10 tokens and the framing ids: exactly "max_length".
  const std::string twelve = "a cat is on the hat. a cat is";
  auto ok = task->Classify(common::context::Background(), twelve, p);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto r = task->Classify(common::context::Background(), twelve + " a", p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input sequence too long: 13 > 12");
  EXPECT_TRUE(r.error().Is(ErrInputTooLong()));

  // Premise (12) and hypothesis together past the position table (40): an error, not a crash.
  std::string templ = "this is {}";
  for (int i = 0; i < 24; ++i) templ += " cat";  // 2 + 2 + 24 words + 2 framing = 29 ids
  auto too_long =
      task->Classify(common::context::Background(), twelve, {{"rain", "a"}, templ, true});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "input sequence too long: 41 > 40");
  EXPECT_TRUE(too_long.error().Is(ErrInputTooLong()));
  // One word less fits exactly.
  templ.resize(templ.size() - 4);
  EXPECT_TRUE(task->Classify(common::context::Background(), twelve, {{"rain"}, templ, true}).ok());

  auto again = task->Classify(common::context::Background(), twelve, p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Scores, ok->Scores);
}

// Weights that give a score that is no number (damaged ones) fail the call instead of giving
// an order among such scores.
TEST(ZeroShotTest, ScoreThatIsNoNumberFailsTheCall) {
  Folder f;
  ASSERT_TRUE(f.converted());
  tasks::testing::EditModelFile<models::bart::ModelForSequenceClassification>(
      f, [](models::bart::ModelForSequenceClassification& m) {
        // The bias of the contradiction logit (id 0), which single scoring reads.
        const auto& out = dynamic_cast<const mirel::nn::linear::Model&>(*m.Classifier->Layers[2]);
        std::dynamic_pointer_cast<mirel::mat::Matrix>(out.B->Value())
            ->SetScalar(mirel::mat::float_::Float(std::nan("")), mirel::mat::Indices{0});
      });
  auto task = Load(f);
  ASSERT_NE(task, nullptr);
  const Parameters multi{{"rain", "hat"}, "this is {}.", true};
  auto r = task->Classify(common::context::Background(), "a cat", multi);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "bart: a label's score is not a number (the model's weights may be damaged)");
  // Joint scoring reads the entailment logits only, which are numbers.
  auto joint = task->Classify(common::context::Background(), "a cat",
                              {multi.CandidateLabels, multi.HypothesisTemplate, false});
  ASSERT_TRUE(joint.ok()) << joint.error().message();
}

// The constructor takes any label ids; one that names no logit fails the call instead of reading
// past the logits. Joint scoring reads the entailment logit only.
TEST(ZeroShotTest, LabelIDsOutsideTheLogitsFailTheCall) {
  Folder f;
  struct Case {
    int entailment, contradiction;
    bool multi;
    std::string want;  // empty: scores
  };
  const Case cases[] = {
      {7, 0, true, "bart: the entailment id 7 is outside the classifier's 3 outputs"},
      {-1, 0, false, "bart: the entailment id -1 is outside the classifier's 3 outputs"},
      {2, 3, true, "bart: the contradiction id 3 is outside the classifier's 3 outputs"},
      {2, 3, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto loaded = Load(f);
    ASSERT_NE(loaded, nullptr);
    const ZeroShotClassifier task(loaded->Model, std::move(loaded->Tokenizer), c.entailment,
                                  c.contradiction);
    auto r = task.Classify(common::context::Background(), "a cat",
                           {{"rain", "hat"}, "this is {}.", c.multi});
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ZeroShotTest, LoadErrors) {
  {
    Folder f([](nlohmann::json& j) { j["label2id"].erase("entailment"); });
    auto r = LoadZeroShotClassifier(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bart: `entailment` label not found");
  }
  {
    Folder f([](nlohmann::json& j) { j["label2id"].erase("contradiction"); });
    auto r = LoadZeroShotClassifier(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bart: `contradiction` label not found");
  }
  // Ids that every call relies on are checked at load, as the converter checks them
  // (models::bart::CheckSettings), for a model file edited after the conversion; the errors name
  // the model file, which stores the configuration, and the way out.
  using Model = models::bart::ModelForSequenceClassification;
  struct IDCase {
    const char* name;
    std::function<void(Model&)> edit_model;
    std::string want;
  };
  const IDCase id_cases[] = {
      {"entailment names no logit", [](Model& m) { m.Bart->Config.Label2ID["entailment"] = 7; },
       "bart: \"label2id\" gives \"entailment\" the id 7, outside the classifier's 3 outputs"},
      {"contradiction negative", [](Model& m) { m.Bart->Config.Label2ID["contradiction"] = -1; },
       "bart: \"label2id\" gives \"contradiction\" the id -1, outside the classifier's 3 "
       "outputs"},
      {"token table without the framing id 2",
       [](Model& m) {
         m.Bart->Embeddings = mirel::nn::embedding::New<float>(2, m.Bart->Config.DModel);
         m.Bart->Config.VocabSize = 2;
         m.Bart->Config.PadTokenID = 1;
         m.Bart->Config.EosTokenID = 1;
       },
       "bart: the framing id 2 is outside the token table of 2 ids"},
  };
  for (const IDCase& c : id_cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    ASSERT_TRUE(f.converted());
    tasks::testing::EditModelFile<Model>(f, c.edit_model);
    auto r = LoadZeroShotClassifier(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "failed to load bart model: \"" + f.path() + "/mirel_model.bin\": " + c.want +
                  " (removing the model folder \"" + f.path() + "\" fetches its files again)");
  }
  {
    Folder f;
    fs::remove(f.dir() / "vocab.json");
    auto r = LoadZeroShotClassifier(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("failed to load bpe tokenizer for zero-shot: "));
  }
  {
    Folder f;
    fs::remove(f.dir() / "mirel_model.bin");
    auto r = LoadZeroShotClassifier(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("failed to load bart model: "));
  }
}

}  // namespace
}  // namespace draventa::tasks::zeroshotclassifier::bart
