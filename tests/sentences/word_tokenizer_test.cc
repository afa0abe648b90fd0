/*
 * Checks the default word tokenizer. It splits text into Token values that carry the word, the
 * byte offset where its span ends and flags for line and paragraph starts, along with the type
 * strings and yes/no predicates asked of each token. A fixture wraps one tokenizer built on the
 * default punctuation set and compares token lists field by field. Table-driven cases then cover
 * types, predicates, the punctuation set, a token's printed form and the grouper that pairs each
 * token with the next.
 */
#include "sentences/word_tokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sentences {
namespace {

// The two flags default to false, so most cases list only the word and where its span ends.
struct WantToken {
  std::string tok;
  std::size_t position;
  bool line_start = false;
  bool para_start = false;
};

class DefaultWordTokenizerTest : public testing::Test {
 protected:
  // The tokenizer is built from a shared, read-only default punctuation set.
  DefaultWordTokenizer words_{std::make_shared<const DefaultPunctStrings>()};

  // The count is checked with ASSERT so the loop never indexes past got; tokenizing alone must
  // leave SentBreak and Abbr unset on every token.
  void ExpectTokens(const std::string& text, bool only_period_context,
                    const std::vector<WantToken>& want) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::vector<Token> got = words_.Tokenize(text, only_period_context);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Tok, want[i].tok);
      EXPECT_EQ(got[i].Position, want[i].position);
      EXPECT_EQ(got[i].LineStart, want[i].line_start);
      EXPECT_EQ(got[i].ParaStart, want[i].para_start);
      EXPECT_FALSE(got[i].SentBreak);
      EXPECT_FALSE(got[i].Abbr);
    }
  }

  // Builds a token from a bare word, optionally flagged as a sentence break, for the type and
  // predicate cases that need no positions.
  Token Tok(const std::string& text, bool sent_break = false) {
    Token t = NewToken(text);
    t.SentBreak = sent_break;
    return t;
  }
};

// Position is the byte offset where a word's span ends: in "Hello world." the first word ends at 5
// and the second at 12. A full-width sentence mark ends a word even without a space after it, and
// text of white space alone gives one untrimmed token whose position is its length.
TEST_F(DefaultWordTokenizerTest, CutsAtWhiteSpaceAndFullWidthMarks) {
  struct Case {
    std::string text;
    std::vector<WantToken> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"Hello world. How are you?",
       {{"Hello", 5}, {"world.", 12}, {"How", 16}, {"are", 20}, {"you?", 25}}},
      // The last character ends the last word, whatever its width.
      {"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln",
       {{"Gr\xC3\xBC\xC3\x9F" "e", 7}, {"aus", 11}, {"K\xC3\xB6ln", 17}}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE4\xB8\x96\xE7\x95\x8C",  // 你好。世界
       {{"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", 9}, {"\xE4\xB8\x96\xE7\x95\x8C", 15}}},
      {"\xE5\xA5\xBD\xEF\xBC\x81", {{"\xE5\xA5\xBD\xEF\xBC\x81", 6}}},  // 好！ ends the text
      // White space only: one token of the whole, untrimmed text.
      {"   ", {{"   ", 3}}},
      {"\n\n", {{"\n\n", 2}}},
      // Trailing white space belongs to the last word's span.
      {"Hello. ", {{"Hello.", 7}}},
      {"Hello.  ", {{"Hello.", 6}}},
      {"  lead", {{"lead", 6}}},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d",
       {{"a", 1}, {"b", 4}, {"c", 8}, {"d", 12}}},
      // Invalid bytes are characters of width one; a broken ideographic space is no boundary.
      {"ab\xFF cd\xE3\x80 e\xC3", {{"ab\xFF", 3}, {"cd\xE3\x80", 8}, {"e\xC3", 11}}},
      {"\xE4\xBD", {{"\xE4\xBD", 2}}},
  };
  for (const Case& c : cases) ExpectTokens(c.text, false, c.want);
}

// A line feed directly after a word sets that word's LineStart. A blank line, even one holding
// spaces, marks the next word as starting both a line and a paragraph; carriage returns alone set
// neither flag.
TEST_F(DefaultWordTokenizerTest, LineAndParagraphStarts) {
  ExpectTokens("a\nb", false, {{"a", 1, true, false}, {"b", 3}});
  ExpectTokens("a\n\n\nb", false, {{"a", 1, true, false}, {"b", 5, true, true}});
  ExpectTokens("a \n \nb c", false, {{"a", 1}, {"b", 6, true, true}, {"c", 8}});
  // Carriage returns are white space but no line feeds.
  ExpectTokens("a\r\rb", false, {{"a", 1}, {"b", 4}});
}

// LineFirst marks the words that begin a line: a line feed lies in the white space before them
// (unlike LineStart, which counts the line feed that ends the word itself).
TEST_F(DefaultWordTokenizerTest, FirstWordsOfLines) {
  // In "\n\na b" the leading line feeds mark a, "\r\n" counts through its line feed, and a
  // thousand line feeds still mark only the one word after them.
  const struct {
    std::string text;
    std::vector<bool> line_first;
  } cases[] = {
      {"a\nb c", {false, true, false}},
      {"\n\na b", {true, false}},
      {"a \n  b", {false, true}},
      {"a\r\nb", {false, true}},
      {"a. 1. b", {false, false, false}},
      {"x" + std::string(1000, '\n') + "y", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::vector<Token> got = words_.Tokenize(c.text, false);
    std::vector<bool> line_first;
    for (const Token& t : got) line_first.push_back(t.LineFirst);
    EXPECT_EQ(line_first, c.line_first);
  }
}

// With only_period_context set, only a punctuated word and the word after it are kept: in "one
// two. three four" these are "two." ending at 8 and "three" ending at 14.
TEST_F(DefaultWordTokenizerTest, OnlyPeriodContextKeepsPunctuatedWordsAndTheirFollowers) {
  ExpectTokens("one two. three four", true, {{"two.", 8}, {"three", 14}});
  // Skipped words keep the line flags for the next token.
  ExpectTokens("a\nb\nc. d", true, {{"c.", 6, true, true}, {"d", 8}});
  // Nothing qualifies: the whole text is one token.
  ExpectTokens("no marks here", true, {{"no marks here", 13}});
}

// Type lower-cases the word, turns a number (with its final period) into ##number##, and drops
// commas unless the token is only a comma. TypeNoPeriod also drops a final period;
// TypeNoSentPeriod drops it only when SentBreak is set, so "Dr." gives "dr." without a break and
// "dr" with one.
TEST_F(DefaultWordTokenizerTest, Types) {
  struct Case {
    std::string text;
    bool sent_break;
    std::string type, no_period, no_sent_period;
  };
  const Case cases[] = {
      {"1,000.", false, "##number##", "##number##", "##number##"},
      {"3.", true, "##number##", "##number##", "##number##"},
      {"Dr.", false, "dr.", "dr", "dr."},
      {"Dr.", true, "dr.", "dr", "dr"},
      {"abc123", false, "abc##number##", "abc##number##", "abc##number##"},
      {"-5", false, "##number##", "##number##", "##number##"},
      {"a-5", false, "a##number##", "a##number##", "a##number##"},
      {",", false, ",", ",", ","},
      {"Hello,", false, "hello", "hello", "hello"},
      {"a,b,", false, "ab", "ab", "ab"},
      {"U.S.", true, "u.s.", "u.s", "u.s"},
      {".", true, ".", ".", "."},
      {"\xC3\x84RGER.", true, "\xC3\xA4rger.", "\xC3\xA4rger", "\xC3\xA4rger"},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Token t = Tok(c.text, c.sent_break);
    EXPECT_EQ(words_.Type(t), c.type);
    EXPECT_EQ(words_.TypeNoPeriod(t), c.no_period);
    EXPECT_EQ(words_.TypeNoSentPeriod(t), c.no_sent_period);
  }
}

// Each predicate is called through a member pointer on a token made from the text alone, so one
// loop checks every yes and no list; the empty token answers no to all thirteen.
TEST_F(DefaultWordTokenizerTest, Questions) {
  using Question = bool (DefaultWordTokenizer::*)(const Token&) const;
  struct Case {
    const char* name;
    Question question;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  // The lists pin down edge cases such as a digit, underscore or invalid first byte counting as
  // neither upper nor lower case.
  const Case cases[] = {
      {"FirstUpper", &DefaultWordTokenizer::FirstUpper,
       {"Hello", "\xC3\x89lan", "\xCE\xA3"}, {"hello", "1A", "\xFF" "A", "\xC3\xA9lan", ""}},
      {"FirstLower", &DefaultWordTokenizer::FirstLower,
       {"hello", "\xC3\xA9lan"}, {"Hello", "_a", "\xFF" "a", ""}},
      {"HasPeriodFinal", &DefaultWordTokenizer::HasPeriodFinal,
       {"a.", ".", "\xE5\xA5\xBD\xE3\x80\x82"}, {"a", "a.)", ""}},
      {"IsEllipsis", &DefaultWordTokenizer::IsEllipsis, {"Wait...", "..", "a.."}, {"a.", "..a", ""}},
      {"IsInitial", &DefaultWordTokenizer::IsInitial, {"J.", "j."}, {"JJ.", "1.", "J", ""}},
      {"IsListNumber", &DefaultWordTokenizer::IsListNumber,
       {"1.", "12)", "2023!", "7", "1.)", "3a", "1))",
        "1\xC3\xA9", "1\xC3\xA9)", "1\xFF", "1\xC3" ")"},
       {"a1.", "1..", "1.))", "1\xC3\xA9\xA9", "1\xE2\x80", ""}},
      {"IsAlpha", &DefaultWordTokenizer::IsAlpha, {"abc", "ABC"}, {"abc1", "K\xC3\xB6ln", "a.", ""}},
      {"IsCoordinatePartOne", &DefaultWordTokenizer::IsCoordinatePartOne,
       {"N\xC2\xB0."}, {"N\xC2\xB0", "No.", ""}},
      {"IsCoordinatePartTwo", &DefaultWordTokenizer::IsCoordinatePartTwo,
       {"1.2.3.", "...", "12..5."}, {"1.2.", "a.b.c.", "1.2.3", ""}},
      {"IsNumber", &DefaultWordTokenizer::IsNumber, {"##number##", "##number##s"}, {"5", ""}},
      // Asked of the type, in which numbers read "##number##".
      {"IsNonPunct", &DefaultWordTokenizer::IsNonPunct,
       {"abc", "_", "123", "..a"}, {"...", "--", "\xC3\xA9", ""}},
      {"HasSentEndChars", &DefaultWordTokenizer::HasSentEndChars,
       {"a?", "a!", "a.\"", "a!\xE2\x80\x9D", "a.(b", "a?[1]", "\xE5\xA5\xBD\xE3\x80\x82\xE2\x80\x9D",
        "\xE5\xA5\xBD\xEF\xBC\x81", "\xE3\x80\x82\xE3\x80\x90x"},
       {"a.", "a", "a.\xE2\x80\x9D", "?a", ""}},
      {"HasUnreliableEndChars", &DefaultWordTokenizer::HasUnreliableEndChars,
       {"a.\"", "a!)", "a?\xE2\x80\x99", "a.\xE2\x80\x9D"}, {"a?", "a.", "a\"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : c.yes) {
      EXPECT_TRUE((words_.*c.question)(Tok(text))) << testing::PrintToString(text);
    }
    for (const std::string& text : c.no) {
      EXPECT_FALSE((words_.*c.question)(Tok(text))) << testing::PrintToString(text);
    }
  }
}

// A sentence mark anywhere in the text counts, full-width forms included; commas, semicolons and
// the empty string do not.
TEST(DefaultPunctStringsTest, SentencePunctuation) {
  const DefaultPunctStrings punct;
  for (const char* text : {"a.", "why?", "!", "\xE3\x80\x82", "\xEF\xBC\x81", "x\xEF\xBC\x9Fy"}) {
    EXPECT_TRUE(punct.HasSentencePunct(text)) << text;
  }
  for (const char* text : {"", "a,b", "a;", "\xEF\xBC\x8C"}) EXPECT_FALSE(punct.HasSentencePunct(text)) << text;
}

// The word is printed quoted with its inner quotes escaped, followed by SentBreak, Abbr and
// Position; the line flags are not printed.
TEST(TokenTest, StringForm) {
  Token t = NewToken("say \"hi\"");
  t.SentBreak = true;
  t.Position = 42;
  EXPECT_EQ(t.String(), "<Token Tok: \"say \\\"hi\\\"\", SentBreak: true, Abbr: false, Position: 42>");
}

// Group returns one pair per token that points into the caller's vector, with nullptr as the last
// token's successor; those pointers dangle once tokens is resized or destroyed.
TEST(DefaultTokenGrouperTest, PairsEachTokenWithItsSuccessor) {
  const DefaultTokenGrouper grouper;
  std::vector<Token> none;
  EXPECT_TRUE(grouper.Group(none).empty());

  std::vector<Token> tokens = {NewToken("a"), NewToken("b"), NewToken("c")};
  const std::vector<TokenPair> pairs = grouper.Group(tokens);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, &tokens[0]);
  EXPECT_EQ(pairs[0].second, &tokens[1]);
  EXPECT_EQ(pairs[1].first, &tokens[1]);
  EXPECT_EQ(pairs[1].second, &tokens[2]);
  EXPECT_EQ(pairs[2].first, &tokens[2]);
  EXPECT_EQ(pairs[2].second, nullptr);
}

}  // namespace
}  // namespace sentences
