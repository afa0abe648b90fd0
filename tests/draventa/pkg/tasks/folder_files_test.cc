// A pipe, a folder or an endless device in place of any file of a model folder stops no load: the
// download step, the conversion and every reader refuse it at once, naming the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "draventa/pkg/downloader/test_server.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/tasks.h"
#include "testing/temp_folder.h"

namespace draventa::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::TempFolder;

constexpr const char* kFolderModel = "org/tiny";

enum class Special { kPipe, kFolder, kEndless };

const char* SpecialName(Special s) {
  switch (s) {
    case Special::kPipe:
      return "a pipe";
    case Special::kFolder:
      return "a folder";
    case Special::kEndless:
      return "a link to /dev/zero";
  }
  return "";
}

// A models folder holding a copy of fixture `name` (a BART task fixture or a BERT fixture) with
// `special` in place of its file `file`; nothing converted yet.
fs::path FolderWithSpecialFile(const TempFolder& models, const std::string& name,
                               const std::string& file, Special special) {
  const fs::path dest = models.path() / kFolderModel;
  const fs::path bart = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart_tasks" / name;
  if (fs::exists(bart)) {
    fs::create_directories(dest);
    for (const auto& e : fs::directory_iterator(bart)) {
      if (e.path().filename() != "expected.json") {
        fs::copy_file(e.path(), dest / e.path().filename());
      }
    }
    // Marian's folder is fetched with its target-side model too, which no task reads.
    if (fs::exists(dest / "source.spm")) fs::copy_file(dest / "source.spm", dest / "target.spm");
  } else {
    testing::CopyFixture(name, dest);
  }
  const fs::path path = dest / file;
  fs::remove(path);
  switch (special) {
    case Special::kPipe:
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Special::kFolder:
      fs::create_directory(path);
      break;
    case Special::kEndless:
      fs::create_symlink("/dev/zero", path);
      break;
  }
  return path;
}

TEST(FolderFilesTest, NoFileStopsTheLoad) {
  // Every file is present (or refused before any transfer): the hub is never asked.
  httptest::TestServer hub([](const httptest::HttpRequest&, httptest::Connection& conn) {
    conn.Respond("404 Not Found", "");
  });
  common::jsonlog::Logger quiet([](std::string_view) {});
  downloader::Settings settings;
  settings.endpoint = hub.endpoint();
  settings.logger = &quiet;

  using LoadFn = std::function<common::Status(const Config&)>;
  const LoadFn encoding = [&](const Config& c) {
    return Load<textencoding::Interface>(c, settings).status();
  };
  const LoadFn generation = [&](const Config& c) {
    return Load<textgeneration::Interface>(c, settings).status();
  };
  struct Case {
    const char* fixture;
    const char* file;
    const LoadFn& load;
  };
  const Case cases[] = {
      {"bert_model", "config.json", encoding},
      {"bert_model", "tokenizer_config.json", encoding},
      {"bert_model", "vocab.txt", encoding},
      {"bert_model", "pytorch_model.bin", encoding},
      {"bert_model", "mirel_model.bin", encoding},
      {"bart_generation", "vocab.json", generation},
      {"bart_generation", "merges.txt", generation},
      {"marian", "vocab.json", generation},
      {"marian", "source.spm", generation},
      {"pegasus", "spiece.model", generation},
  };
  for (const Case& c : cases) {
    for (const Special special : {Special::kPipe, Special::kFolder, Special::kEndless}) {
      for (const DownloadPolicy policy : {DownloadPolicy::Missing, DownloadPolicy::Never}) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + SpecialName(special) + " as " + c.file +
                     (policy == DownloadPolicy::Never ? ", no download" : ""));
        TempFolder models;
        const fs::path path = FolderWithSpecialFile(models, c.fixture, c.file, special);
        Config conf;
        conf.ModelsDir = models.path().string();
        conf.ModelName = kFolderModel;
        conf.DownloadPolicy = policy;
        ::testing::internal::CaptureStdout();
        const common::Status loaded = c.load(conf);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(loaded.ok());
        std::string message = loaded.error().message();
        EXPECT_THAT(message, HasSubstr(path.string()));
        std::transform(message.begin(), message.end(), message.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_THAT(message, HasSubstr(special == Special::kFolder ? ": is a directory"
                                                                   : ": not a regular file"));
      }
    }
  }
  EXPECT_THAT(hub.paths(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace draventa::tasks
