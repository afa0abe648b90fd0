// A fresh folder under the system's temporary folder for one test, removed with everything in it
// when it goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempFolder {
 public:
  // Throws std::runtime_error when no folder can be made (a failure of the test that makes it).
  TempFolder();
  // Gives write permission back to every folder inside that a test took it from, then removes all.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder.
  std::string File(std::string_view name) const;
  // Writes `content` to the file `name` in the folder (replacing it) and returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
