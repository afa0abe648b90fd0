/*
 * Tests Convert, which reads a model folder's config.json, picks a family converter by its
 * "model_type" and writes mirel_model.bin into the folder. The cases cover the BERT, ELECTRA, BART
 * and Marian fixtures, the progress sink the write reports to, and the errors for an unknown or
 * absent type and a missing config.json.
 */
#include "draventa/pkg/converter/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::converter {
namespace {

using namespace draventa::tasks::testing;
using testing_support::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ConvertTest, DispatchesByModelType) {
  for (const char* fixture : {"bert_model", "electra_model"}) {
    SCOPED_TRACE(fixture);
    TempFolder dir;
    CopyFixture(fixture, dir.path());
    ::testing::internal::CaptureStdout();
    common::Status s = Convert<float>(dir.path().string(), false, mapping::PrintProgress);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mirel_model.bin"));
    EXPECT_THAT(out, HasSubstr("Serializing model to"));
  }
}

// The progress goes to the sink given, in two pieces around the write, and nowhere else; a write
// that fails leaves the first piece alone. Every family converter is reached.
TEST(ConvertTest, ProgressGoesToTheSinkGiven) {
  const std::filesystem::path fixtures =
      std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures";
  struct Case {
    std::string fixture;  // under tests/fixtures
    bool folder_at_model_path;
  };
  const Case cases[] = {
      {"bert/bert_model", false},
      {"bert/electra_model", false},
      {"bart/bart_generation", false},
      {"bart/marian", false},
      {"bert/bert_model", true},
      {"bart/bart_generation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + (c.folder_at_model_path ? ", folder at the model path" : ""));
    TempFolder dir;
    // Only the files a fixture has are copied, so a fixture without one of them still sets up.
    for (const char* file : {"config.json", "pytorch_model.bin", "vocab.txt"}) {
      if (std::filesystem::exists(fixtures / c.fixture / file)) {
        std::filesystem::copy_file(fixtures / c.fixture / file, dir.path() / file);
      }
    }
    const std::filesystem::path model = dir.path() / "mirel_model.bin";
    // A folder in place of the output file makes the write fail after the first progress piece has
    // gone out.
    if (c.folder_at_model_path) std::filesystem::create_directory(model);
    std::vector<std::string> pieces;
    ::testing::internal::CaptureStdout();
    common::Status s = Convert<float>(dir.path().string(), false, [&pieces](std::string_view text) {
      pieces.emplace_back(text);
    });
    // Nothing may reach standard output when a sink is given.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The first piece quotes the full output path and ends in a space, to be completed by
    // "Done.\n".
    const std::string first = "Serializing model to \"" + model.string() + "\"... ";
    if (c.folder_at_model_path) {
      EXPECT_FALSE(s.ok());
      EXPECT_THAT(pieces, ElementsAre(first));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_THAT(pieces, ElementsAre(first, "Done.\n"));
    }
  }
}

TEST(ConvertTest, RefusesOtherTypesAndPassesConfigErrorsOn) {
  TempFolder dir;
  CopyFixture("bert_model", dir.path());
  struct Case {
    std::string config;
    std::string want;
  };
  // The type is matched exactly: "BERT" in capitals is refused, and a config without "model_type"
  // reports an empty type.
  const Case cases[] = {
      {R"({"model_type": "gpt2"})", R"(unsupported model type: "gpt2")"},
      {R"({"model_type": "BERT"})", R"(unsupported model type: "BERT")"},
      {R"({"hidden_size": 8})", R"(unsupported model type: "")"},
  };
  for (const Case& c : cases) {
    WriteText(dir.path() / "config.json", c.config);
    common::Status s = Convert<double>(dir.path().string(), true, mapping::PrintProgress);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Without config.json the error names that file and no model file is written.
  std::filesystem::remove(dir.path() / "config.json");
  common::Status s = Convert<float>(dir.path().string(), true, mapping::PrintProgress);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mirel_model.bin"));
}

}  // namespace
}  // namespace draventa::converter
