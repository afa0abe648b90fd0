#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each folder is new and empty; written files hold the bytes given, NULs included; the folder
// goes with all in it, also folders inside that a test left without write or search permission.
TEST(TempFolderTest, FreshFolderRemovedWithEverythingInIt) {
  fs::path first, second;
  {
    const TempFolder a;
    const TempFolder b;
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    ASSERT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_empty(first));

    const std::string bytes("a\0b\n", 4);
    const std::string path = a.Write("data.bin", bytes);
    EXPECT_EQ(path, (first / "data.bin").string());
    EXPECT_EQ(a.File("data.bin"), path);
    EXPECT_EQ(Content(path), bytes);
    a.Write("data.bin", "x");
    EXPECT_EQ(Content(path), "x");

    const fs::path locked = first / "locked";
    fs::create_directories(locked / "inner");
    std::ofstream(locked / "inner" / "file") << "kept";
    fs::permissions(locked / "inner", fs::perms::owner_read);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace testing_support
