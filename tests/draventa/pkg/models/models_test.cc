/*
 * Tests ReadCommonModelConfig, which reads "model_type" from a model directory's configuration
 * file (config.json when the name is empty, the given name otherwise). It checks key matching,
 * null and missing values, escapes, and the messages for missing, malformed, non-object,
 * oversized, directory and pipe files. The fixture gives each test a fresh temporary folder, and
 * each case writes the file that it then reads back.
 */
#include "draventa/pkg/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_folder.h"

namespace draventa::models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ReadCommonModelConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) { temp_.Write(name, content); }
  testing_support::TempFolder temp_;
  // dir_ is declared after temp_ and so is initialized after it; put the other way round, it would
  // read the path of a folder not yet constructed.
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(ReadCommonModelConfigTest, ReadsTheModelType) {
  struct Case {
    const char* name;
    std::string content;
    std::string type;
  };
  // Only the top-level "model_type" counts; the same key inside id2label or an array is ignored,
  // and missing or null leaves the type empty.
  const Case cases[] = {
      {"plain", R"({"model_type": "bert"})", "bert"},
      {"other keys and nested values ignored",
       R"({"architectures": ["BertModel"], "id2label": {"0": "x", "model_type": "no"},
           "hidden_size": 384, "model_type": "bert", "x": null, "y": [{"model_type": 1}]})",
       "bert"},
      {"key without regard to case", R"({"Model_Type": "electra"})", "electra"},
      {"last of repeated keys wins", R"({"model_type": "bert", "MODEL_TYPE": "bart"})", "bart"},
      {"missing key gives an empty type", R"({"hidden_size": 384})", ""},
      {"null leaves the type empty", R"({"model_type": null})", ""},
      {"what follows the first value is not read", "{\"model_type\": \"marian\"} trailing {[",
       "marian"},
      {"escaped text", R"({"model_type": "b\u0061rt\n"})", "bart\n"},
  };
  // Every case writes over the same config.json, so each read sees only that case's content.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config.json", c.content);
    auto config = ReadCommonModelConfig(dir_.string(), "");
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->ModelType, c.type);
  }

  Write("other.json", R"({"model_type": "pegasus"})");
  // A trailing slash on the directory still finds the named file.
  auto other = ReadCommonModelConfig(dir_.string() + "/", "other.json");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->ModelType, "pegasus");
}

TEST_F(ReadCommonModelConfigTest, Errors) {
  const std::string path = (dir_ / "config.json").string();
  const std::string parse_prefix = "error parsing JSON config file \"" + path + "\": ";

  auto missing = ReadCommonModelConfig(dir_.string(), "");
  ASSERT_FALSE(missing.ok());
  // The open error is wrapped with the path, so the path appears twice.
  EXPECT_EQ(missing.error().message(), "error opening config file \"" + path + "\": open " + path +
                                           ": no such file or directory");

  struct Case {
    const char* name;
    std::string content;
    std::string cause;
  };
  // Each cause is matched only in the text after the parse prefix, which every parse error starts
  // with.
  const Case cases[] = {
      {"not JSON", "model_type = bert", "syntax error"},
      {"empty file", "", "unexpected end of input"},
      {"cut off", R"({"model_type": "be)", "syntax error"},
      {"wrong kind of value", R"({"model_type": 3})", "\"model_type\""},
      {"object as type", R"({"model_type": {"name": "bert"}})", "\"model_type\""},
      {"array at the top", R"([{"model_type": "bert"}])", "no JSON object"},
      {"text at the top", R"("bert")", "no JSON object"},
      {"null at the top", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config.json", c.content);
    auto config = ReadCommonModelConfig(dir_.string(), "");
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.error().message(), StartsWith(parse_prefix));
    EXPECT_THAT(config.error().message().substr(parse_prefix.size()), HasSubstr(c.cause));
  }

  // A directory with a .json name is refused as a directory.
  std::filesystem::create_directory(dir_ / "folder.json");
  auto folder = ReadCommonModelConfig(dir_.string(), "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(folder.error().message(), HasSubstr("is a directory"));
}

// Files that no model's configuration is: one far too large to hold (its first value is a good
// one), and a pipe, which would keep the reader waiting for a writer.
TEST_F(ReadCommonModelConfigTest, FilesThatAreNoConfiguration) {
  // The valid first value does not help: 16 MiB plus one byte is refused on size alone.
  Write("large.json", R"({"model_type": "bert"})" + std::string((16 << 20) + 1, ' '));
  auto large = ReadCommonModelConfig(dir_.string(), "large.json");
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().message(), "error parsing JSON config file \"" +
                                         (dir_ / "large.json").string() +
                                         "\": the file holds more than 16 MiB");

  // Reading the named pipe returns an end-of-input error instead of blocking.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  auto pipe = ReadCommonModelConfig(dir_.string(), "pipe.json");
  ASSERT_FALSE(pipe.ok());
  EXPECT_THAT(pipe.error().message(), HasSubstr("unexpected end of input"));
}

}  // namespace
}  // namespace draventa::models
