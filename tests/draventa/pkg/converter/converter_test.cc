#include "draventa/pkg/converter/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "draventa/pkg/tasks/model_folder.h"
#include "testing/temp_folder.h"

namespace draventa::converter {
namespace {

using namespace draventa::tasks::testing;
using testing_support::TempFolder;
using ::testing::HasSubstr;

TEST(ConvertTest, DispatchesByModelType) {
  for (const char* fixture : {"bert_model", "electra_model"}) {
    SCOPED_TRACE(fixture);
    TempFolder dir;
    CopyFixture(fixture, dir.path());
    ::testing::internal::CaptureStdout();
    common::Status s = Convert<float>(dir.path().string(), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mirel_model.bin"));
    EXPECT_THAT(out, HasSubstr("Serializing model to"));
  }
}

TEST(ConvertTest, RefusesOtherTypesAndPassesConfigErrorsOn) {
  TempFolder dir;
  CopyFixture("bert_model", dir.path());
  struct Case {
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {R"({"model_type": "gpt2"})", R"(unsupported model type: "gpt2")"},
      {R"({"model_type": "BERT"})", R"(unsupported model type: "BERT")"},
      {R"({"hidden_size": 8})", R"(unsupported model type: "")"},
  };
  for (const Case& c : cases) {
    WriteText(dir.path() / "config.json", c.config);
    common::Status s = Convert<double>(dir.path().string(), true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  std::filesystem::remove(dir.path() / "config.json");
  common::Status s = Convert<float>(dir.path().string(), true);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mirel_model.bin"));
}

}  // namespace
}  // namespace draventa::converter
