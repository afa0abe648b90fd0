// The loader's BART-family kinds: text generation and zero-shot classification come first in the
// test order, take their model types, convert through the BART row, and refuse other types in
// their own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/tasks.h"
#include "testing/temp_folder.h"

namespace draventa::tasks {
namespace {

namespace fs = std::filesystem;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// Used both as the subfolder under the models folder and as Config.ModelName, so the loader looks
// for files in ModelsDir/org/tiny.
constexpr const char* kModel = "org/tiny";

// Holds the BART, Marian and Pegasus fixtures; a name not found here is taken from the BERT
// fixtures by CopyFixture.
const fs::path kBartFixtures = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart_tasks";

// A models folder holding fixture `name` (from the BART task fixtures, or a BERT fixture), nothing
// downloaded and nothing converted yet.
class Models {
 public:
  // Copies every fixture file except expected.json. DownloadPolicy::Never makes a load use only
  // the copied files instead of fetching missing ones.
  explicit Models(const std::string& name) {
    const fs::path dest = dir_.path() / kModel;
    if (fs::exists(kBartFixtures / name)) {
      fs::create_directories(dest);
      for (const auto& e : fs::directory_iterator(kBartFixtures / name)) {
        if (e.path().filename() != "expected.json") fs::copy_file(e.path(), dest / e.path().filename());
      }
    } else {
      CopyFixture(name, dest);
    }
    conf.ModelsDir = dir_.path().string();
    conf.ModelName = kModel;
    conf.DownloadPolicy = DownloadPolicy::Never;
  }
  // True once a load has written the converted model file into the model folder.
  bool Converted() const { return fs::exists(dir_.path() / kModel / "mirel_model.bin"); }

  // Stdout is captured around Load to keep conversion output out of the test log.
  template <class T>
  std::string LoadError() const {
    ::testing::internal::CaptureStdout();
    auto task = Load<T>(conf);
    ::testing::internal::GetCapturedStdout();
    return task.ok() ? "(loaded)" : task.error().message();
  }

  // Public so that tests can pass it straight to Load.
  Config conf;

 private:
  TempFolder dir_;
};

// Each of the three families loads as text generation, is converted on the way, and produces at
// least one text for "a cat" with null options.
TEST(LoaderBartTest, GenerationKindTakesTheThreeFamilies) {
  for (const char* fixture : {"bart_generation", "marian", "pegasus"}) {
    SCOPED_TRACE(fixture);
    Models m(fixture);
    ::testing::internal::CaptureStdout();
    auto task = Load<textgeneration::Interface>(m.conf);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(task.ok()) << task.error().message();
    EXPECT_TRUE(m.Converted());
    auto r = (*task)->Generate(common::context::Background(), "a cat", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->Texts.empty());
  }
}

// Converted() holds even where the kind refuses the model type, so the type check follows the
// conversion and does not stop it.
TEST(LoaderBartTest, KindsRefuseOtherTypesAfterConversion) {
  struct Case {
    const char* fixture;
    std::function<std::string(const Models&)> load;
    const char* want;
  };
  const auto generation = [](const Models& m) { return m.LoadError<textgeneration::Interface>(); };
  const auto zero_shot = [](const Models& m) { return m.LoadError<zeroshotclassifier::Interface>(); };
  // Each row gives a fixture, the kind to load it as, and the expected outcome; each kind accepts
  // its own model types, while refusals name the type and the task.
  for (const Case& c : {
           Case{"bart_zeroshot", zero_shot, "(loaded)"},
           Case{"marian", zero_shot,
                R"(model type "marian" doesn't support the zero-shot classification task)"},
           Case{"marian", generation, "(loaded)"},
           Case{"bert_model", generation,
                R"(model type "bert" doesn't support the text generation task)"},
           Case{"electra_model", generation,
                R"(model type "electra" doesn't support the text generation task)"},
           Case{"electra_model", zero_shot,
                R"(model type "electra" doesn't support the zero-shot classification task)"},
       }) {
    SCOPED_TRACE(std::string(c.fixture) + " -> " + c.want);
    Models m(c.fixture);
    EXPECT_EQ(c.load(m), c.want);
    EXPECT_TRUE(m.Converted());
  }
}

}  // namespace
}  // namespace draventa::tasks
