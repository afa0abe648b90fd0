/*
 * Checks that BaseTokenizer splits text at white space and punctuation while keeping registered
 * special words whole, with offsets counted in characters rather than bytes. It also checks that
 * IsWhiteSpace and IsPunctuation draw the class borders the splitting relies on. The case tables
 * compare Tokenize's output with the expected tokens, turned by Pairs into the same form.
 */
#include "draventa/pkg/tokenizers/basetokenizer/basetokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "draventa/pkg/tokenizers/tokens_testing.h"

namespace draventa::tokenizers::basetokenizer {
namespace {

using tokentest::Pairs;
using tokentest::Token;

TEST(BaseTokenizerTest, SplitsAtWhiteSpaceAndPunctuation) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"words and punctuation",
       "Hello, world!",
       {{"Hello", 0, 5}, {",", 5, 6}, {"world", 7, 12}, {"!", 12, 13}}},
      {"hyphen-minus stays inside words", "e-mail -x-", {{"e-mail", 0, 6}, {"-x-", 7, 10}}},
      {"ascii symbols are punctuation",
       "$5 a+b=c",
       {{"$", 0, 1}, {"5", 1, 2}, {"a", 3, 4}, {"+", 4, 5}, {"b", 5, 6}, {"=", 6, 7}, {"c", 7, 8}}},
      {"runs of punctuation split one by one",
       "wait...?!",
       {{"wait", 0, 4}, {".", 4, 5}, {".", 5, 6}, {".", 6, 7}, {"?", 7, 8}, {"!", 8, 9}}},
      {"contraction", "don't", {{"don", 0, 3}, {"'", 3, 4}, {"t", 4, 5}}},
      {"special word between blanks stays whole",
       "a [MASK] b",
       {{"a", 0, 1}, {"[MASK]", 2, 8}, {"b", 9, 10}}},
      {"special word inside a word is split",
       "x[MASK]",
       {{"x", 0, 1}, {"[", 1, 2}, {"MASK", 2, 6}, {"]", 6, 7}}},
      {"special words are case-sensitive", "[mask]", {{"[", 0, 1}, {"mask", 1, 5}, {"]", 5, 6}}},
      {"special word with trailing punctuation is split",
       "[MASK].",
       {{"[", 0, 1}, {"MASK", 1, 5}, {"]", 5, 6}, {".", 6, 7}}},
      {"no-break space separates words", "a\u00A0b", {{"a", 0, 1}, {"b", 2, 3}}},
      {"ideographic space separates words", "a\u3000b", {{"a", 0, 1}, {"b", 2, 3}}},
      {"tab, line feed and carriage return separate words",
       "a\tb\r\nc",
       {{"a", 0, 1}, {"b", 2, 3}, {"c", 5, 6}}},
      {"form feed stays inside a word", "a\fb", {{"a\fb", 0, 3}}},
      {"vertical tab, U+0085, U+2028, U+2029 stay inside words",
       "a\vb\u0085c\u2028d\u2029e",
       {{"a\vb\u0085c\u2028d\u2029e", 0, 9}}},
      {"zero-width space is no white space", "a\u200Bb", {{"a\u200Bb", 0, 3}}},
      {"offsets count characters",
       "h\u00E9llo w\u00F6rld",
       {{"h\u00E9llo", 0, 5}, {"w\u00F6rld", 6, 11}}},
      {"unicode punctuation",
       "\u201Cquoted\u201D \u00BFqu\u00E9?",
       {{"\u201C", 0, 1},
        {"quoted", 1, 7},
        {"\u201D", 7, 8},
        {"\u00BF", 9, 10},
        {"qu\u00E9", 10, 13},
        {"?", 13, 14}}},
      {"dashes other than hyphen-minus are punctuation",
       "a\u2013b",
       {{"a", 0, 1}, {"\u2013", 1, 2}, {"b", 2, 3}}},
      {"non-ascii symbols are no punctuation",
       "5\u20AC \u00A9x",
       {{"5\u20AC", 0, 2}, {"\u00A9x", 3, 5}}},
      {"astral characters count once",
       "\U0001F600 a\U0001F600b",
       {{"\U0001F600", 0, 1}, {"a\U0001F600b", 2, 5}}},
      {"repeated blanks", "  a   b  ", {{"a", 2, 3}, {"b", 6, 7}}},
      {"empty text", "", {}},
      {"white space only", " \t\r\n\u00A0\u3000 ", {}},
      {"invalid byte becomes U+FFFD and counts once",
       "a\xFF"
       "b c",
       {{"a\uFFFDb", 0, 3}, {"c", 4, 5}}},
      {"truncated sequence counts one character per byte",
       "\xE2\x82 .\xE2\x80",
       {{"\uFFFD\uFFFD", 0, 2}, {".", 3, 4}, {"\uFFFD\uFFFD", 4, 6}}},
  };
  // One tokenizer serves every case, and its special words match case-sensitively, as the "[mask]"
  // case shows.
  BaseTokenizer tokenizer = New({RegisterSpecialWords({"[MASK]", "[UNK]"})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.Tokenize(c.text), Pairs(c.tokens));
  }
}

TEST(BaseTokenizerTest, SpecialWordsAndOptions) {
  // Without options nothing is special.
  EXPECT_EQ(New().Tokenize("[CLS]"), Pairs({{"[", 0, 1}, {"CLS", 1, 4}, {"]", 4, 5}}));

  // Options apply in order and add up; special words need not hold punctuation, and one holding
  // an invalid byte matches the word as re-encoded.
  BaseTokenizer tokenizer =
      New({RegisterSpecialWords({"<s>"}), RegisterSpecialWords({"a.b", "x\uFFFD"})});
  EXPECT_EQ(tokenizer.Tokenize("<s> a.b x\xFF <s>."), Pairs({{"<s>", 0, 3},
                                                             {"a.b", 4, 7},
                                                             {"x\uFFFD", 8, 10},
                                                             {"<", 11, 12},
                                                             {"s", 12, 13},
                                                             {">", 13, 14},
                                                             {".", 14, 15}}));
}

// These borders match the tokenizing cases. Tab, line feed, carriage return and the listed Unicode
// spaces count as white space; vertical tab, form feed, U+0085, U+2028, U+2029 and zero-width
// space do not. ASCII symbols, including "_", are punctuation, but "-" and DEL are not. Non-ASCII
// symbols such as € and © are no punctuation, while Unicode punctuation is, astral U+1039F
// included.
TEST(BaseTokenizerTest, CharacterClasses) {
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u202F', U'\u205F', U'\u3000'}) {
    // Printing the code point as a number names the failing character in the message.
    EXPECT_TRUE(IsWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\v', U'\f', U'\u0085', U'\u2028', U'\u2029', U'\u200B', U'a', U'\uFFFD'}) {
    EXPECT_FALSE(IsWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'!', U'/', U':', U'@', U'[', U'`', U'{', U'~', U'_', U'\u00A1', U'\u00BF',
                     U'\u2010', U'\u2014', U'\u3001', U'\uFF0C', U'\U0001039F'}) {
    EXPECT_TRUE(IsPunctuation(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c :
       {U'-', U'a', U'0', U' ', U'\u007F', U'\u00A9', U'\u20AC', U'\u00E9', U'\uFFFD'}) {
    EXPECT_FALSE(IsPunctuation(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace draventa::tokenizers::basetokenizer
