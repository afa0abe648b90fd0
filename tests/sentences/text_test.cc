/*
 * Checks the UTF-8 helpers: decoding one sequence at an offset or at the end of the text, trimming
 * Unicode white space, and lower-casing. Each malformed input in these cases decodes to
 * kReplacementChar with a width of one byte, so a caller stepping by width moves past just the bad
 * byte.
 */
#include "sentences/text.h"

#include <gtest/gtest.h>

namespace sentences {
namespace {

// Every case decodes from offset 0. Valid sequences report their full byte width, while truncated,
// over-long, surrogate, out-of-range and stray bytes each give the replacement character with
// width 1.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string text;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE3\x80\x82", U'\u3002', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC3", kReplacementChar, 1},              // truncated
      {"\xC3(", kReplacementChar, 1},             // continuation missing
      {"\xC0\xAF", kReplacementChar, 1},          // over-long form
      {"\xE0\x80\xAF", kReplacementChar, 1},      // over-long form
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // past U+10FFFF
      {"\x80", kReplacementChar, 1},              // stray continuation byte
      {"\xFF", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.rune, c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.text);
  }
}

// Decoding backward has to find the lead byte of the final sequence. When the trailing bytes do
// not form one valid sequence, only the last byte is consumed, as with one surplus continuation
// byte or a run of them.
TEST(DecodeLastRuneTest, FindsTheSequenceThatEndsTheText) {
  EXPECT_EQ(DecodeLastRune("ab\xE3\x80\x80").rune, U'\u3000');
  EXPECT_EQ(DecodeLastRune("ab\xE3\x80\x80").width, 3u);
  EXPECT_EQ(DecodeLastRune("\xE3\x80\x80\x80").width, 1u);  // extra continuation byte
  EXPECT_EQ(DecodeLastRune("a\xE3").rune, kReplacementChar);
  EXPECT_EQ(DecodeLastRune("a\x80\x80\x80\x80").width, 1u);
}

// Only characters classed as white space are trimmed; incomplete multi-byte sequences at either
// end stay untouched, and text of spaces alone trims to empty.
TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\nabc \r\n", "abc"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},             // no-break space, ideographic space
      {"\xE2\x80\xA8" "a b" "\xC2\x85", "a b"},             // line separator, next line
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},         // zero-width space is not white space
      {"\xE3\x80" " abc \xE3\x80", "\xE3\x80" " abc \xE3\x80"},  // broken sequences stay
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << testing::PrintToString(in);
}

// Invalid and truncated bytes are copied through unchanged while the letters around them are
// lowered.
TEST(ToLowerTest, LowerCasesCharactersAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  EXPECT_EQ(ToLower("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x83");  // Ä -> ä, Σ -> σ
  EXPECT_EQ(ToLower("A\xFF" "B\xC3"), "a\xFF" "b\xC3");
}

}  // namespace
}  // namespace sentences
