// Model folders for the BART task tests: a converted copy of a fixture of tests/fixtures/bart_tasks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "mirel/nn/modelfile.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::testing {

inline std::filesystem::path BartFixtureDir(const std::string& name) {
  return std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart_tasks" / name;
}

// A converted copy of BART task fixture `name` (every file but "expected.json") in a temporary
// folder; `edit` changes "config.json" before the conversion.
class BartFolder {
 public:
  explicit BartFolder(const std::string& name,
                      const std::function<void(nlohmann::json&)>& edit = nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(BartFixtureDir(name))) {
      if (entry.path().filename() != "expected.json") {
        std::filesystem::copy_file(entry.path(), dir() / entry.path().filename());
      }
    }
    if (edit) EditJSON(dir() / "config.json", edit);
    ::testing::internal::CaptureStdout();
    ok_ = converter::bart::Convert<float>(path(), true).ok();
    ::testing::internal::GetCapturedStdout();
  }
  std::string path() const { return dir().string(); }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  bool converted() const { return ok_; }

 private:
  testing_support::TempFolder tmp_;
  bool ok_ = false;
};

// Reads the folder's model file as a record of type M, lets `edit` change it and writes it back:
// for faults that the converter refuses to write, as a damaged or hand-made model file holds them.
template <class M>
void EditModelFile(const BartFolder& folder, const std::function<void(M&)>& edit) {
  const std::string file = (folder.dir() / mirel::nn::kModelFileName).string();
  auto model = mirel::nn::LoadFromFile<M>(file);
  ASSERT_TRUE(model.ok()) << model.error().message();
  edit(**model);
  ASSERT_TRUE(mirel::nn::DumpToFile(**model, file).ok());
}

}  // namespace draventa::tasks::testing
