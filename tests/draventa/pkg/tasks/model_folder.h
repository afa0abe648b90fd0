// Model folders for the task tests: a copy of a tiny BERT fixture in a temporary folder, converted
// on request.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "draventa/pkg/converter/bert/bert.h"
#include "testing/shared_data.h"

namespace draventa::tasks::testing {

inline std::filesystem::path FixtureDir(const std::string& name) {
  return std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bert" / name;
}

inline nlohmann::json ReadJSON(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Copies the downloadable files of fixture `name` into `dest` (made as needed).
inline void CopyFixture(const std::string& name, const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest);
  for (const char* file :
       {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"}) {
    std::filesystem::copy_file(FixtureDir(name) / file, dest / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Edits the JSON file at `path` with `edit`.
template <class F>
void EditJSON(const std::filesystem::path& path, F edit) {
  nlohmann::json j = ReadJSON(path);
  edit(j);
  WriteText(path, j.dump());
}

// A converted copy of fixture `name` in `dest`, at width T.
template <class T = float>
void ConvertedFixture(const std::string& name, const std::filesystem::path& dest) {
  CopyFixture(name, dest);
  ::testing::internal::CaptureStdout();
  common::Status s = converter::bert::Convert<T>(dest.string(), true);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
}

// A converted model folder of one head of the "heads_uncased" or "heads_cased" fixture: its
// checkpoint (which holds every head), vocabulary, tokenizer config and "config-<head>.json" as
// "config.json". `head` is "token_classification", "question_answering" or "masked_lm".
inline void ConvertedHead(const std::string& fixture, const std::string& head,
                          const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest);
  const std::filesystem::path from = FixtureDir(fixture);
  for (const char* file : {"pytorch_model.bin", "tokenizer_config.json"}) {
    std::filesystem::copy_file(from / file, dest / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // "heads_uncased" uses the real uncased vocabulary, which is not copied into the fixture: it is
  // read from the shared data beside the repository.
  std::filesystem::path vocab = from / "vocab.txt";
  if (!std::filesystem::exists(vocab)) {
    vocab = testing_support::SharedData("bert-base-uncased-vocab.txt");
    ASSERT_TRUE(std::filesystem::exists(vocab)) << "needs " << vocab;
  }
  std::filesystem::copy_file(vocab, dest / "vocab.txt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(from / ("config-" + head + ".json"), dest / "config.json",
                             std::filesystem::copy_options::overwrite_existing);
  ::testing::internal::CaptureStdout();
  common::Status s = converter::bert::Convert<float>(dest.string(), true);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
}

}  // namespace draventa::tasks::testing
