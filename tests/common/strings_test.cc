/*
 * Tests Sprintf's printf-style formatting and Quote, which wraps text in double quotes and escapes
 * it.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(StringsTest, Sprintf) {
  EXPECT_EQ(Sprintf("mat: incompatible size, expected %d, actual %d", 6, 4),
            "mat: incompatible size, expected 6, actual 4");
  EXPECT_EQ(Sprintf("%s", ""), "");
}

TEST(StringsTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"bert", "\"bert\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
