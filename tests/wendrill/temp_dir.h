// A temporary folder for the tokenizer tests, removed with its content at the end of its scope.
#pragma once

#include <stdlib.h>


#include <filesystem>
#include <fstream>
#include <string>

namespace wendrill::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendrill_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The content of a file of the source tree's shared data folder, or empty when it is absent.
inline std::string SharedData(const std::string& name) {
  return KESTRUNE_SOURCE_DIR "/../shared/data/" + name;
}

}  // namespace wendrill::testing
