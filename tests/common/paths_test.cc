/*
 * Tests JoinPath, which joins a folder and a name and then cleans the result. Doubled slashes and
 * "." parts go. ".." removes the element before it, stops at the root, and piles up on a relative
 * path.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(JoinPathTest, JoinsAndCleans) {
  struct Case {
    std::string dir, name, joined;
  };
  const Case cases[] = {
      {"/home/u/.kestrune/models", "sentence-transformers/all-MiniLM-L6-v2",
       "/home/u/.kestrune/models/sentence-transformers/all-MiniLM-L6-v2"},
      {"models/", "config.json", "models/config.json"},
      {"a//b/./c", "../d", "a/b/d"},
      {"/", "..", "/"},
      {"/a", "../../b", "/b"},
      {"..", "../x", "../../x"},
      {"", "x/", "x"},
      {"", "", ""},
      {"a", "", "a"},
      {"./", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace common
