/*
 * Tests the UTF-8 decoder one rune at a time against a table of valid and malformed byte
 * sequences, and checks that appending with replacement turns bad bytes into encoded U+FFFD.
 * Decode walks a string by each result's width, so every case also shows how far the decoder
 * advances on malformed input.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

// The characters of `text` as (code point, width) pairs, invalid bytes as (U+FFFD, 1).
std::vector<std::pair<char32_t, std::uint32_t>> Decode(std::string_view text) {
  std::vector<std::pair<char32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text, i);
    // A result is invalid exactly when it is U+FFFD of width 1, so the encoded replacement
    // character itself (three bytes) must still report valid.
    EXPECT_EQ(r.valid, !(r.rune == kReplacementChar && r.width == 1));
    out.emplace_back(r.rune, r.width);
    // Stepping by the returned width gives one replacement per rejected byte, so the overlong C0
    // AF yields two U+FFFD and the truncated E2 82 before 'a' yields two and then 'a'.
    i += r.width;
  }
  return out;
}

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  using V = std::vector<std::pair<char32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::string text;
    V chars;
  };
  const Case cases[] = {
      {"ascii", "a\x7f", {{'a', 1}, {0x7f, 1}}},
      {"two bytes", "\xC3\xA9", {{0xE9, 2}}},
      {"three bytes", "\xE2\x82\xAC", {{0x20AC, 3}}},
      {"four bytes", "\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      {"encoded replacement char is valid", "\xEF\xBF\xBD", {{0xFFFD, 3}}},
      {"lone continuation byte", "\x80", {{0xFFFD, 1}}},
      {"overlong two-byte form", "\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 1}}},
      {"overlong three-byte form", "\xE0\x80\xAF", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
      {"surrogate", "\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
      {"truncated before the end",
       "\xE2\x82"
       "a",
       {{0xFFFD, 1}, {0xFFFD, 1}, {'a', 1}}},
      {"truncated at the end", "a\xF0\x9F\x98", {{'a', 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
      {"invalid lead byte", "\xFF\xF5", {{0xFFFD, 1}, {0xFFFD, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.text), c.chars);
  }
}

TEST(DecodeRuneTest, AppendReplacingInvalid) {
  std::string out = "x";
  // After the existing "x", the lone FF and each byte of the truncated E2 82 become an EF BF BD
  // triple, while the valid C3 A9 is copied unchanged.
  AppendReplacingInvalid("a\xFF\xC3\xA9\xE2\x82", out);
  EXPECT_EQ(out, "xa\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace common
