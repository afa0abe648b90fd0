/*
 * Tests the English sentence tokenizer end to end on real trained tables. The cases cover short
 * examples, paragraphs, numbers before a period, long runs of white space, invalid UTF-8,
 * pseudo-random texts, annotated tokens, the word tokenizer's end marks, and the handling of a
 * caller's storage. One tokenizer is built in SetUpTestSuite and shared through the static
 * tokenizer_. ExpectSentences first checks that the sentences cover the text without gaps or empty
 * pieces, and only then compares their texts.
 */
#include "sentences/english/english.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sentences::english {
namespace {

struct Case {
  std::string name;
  std::string text;
  std::vector<std::string> sentences;  // expected texts; their offsets follow from the coverage
};

class EnglishSentenceTokenizerTest : public testing::Test {
 protected:
  // Built once for the whole suite, so every test reuses the same loaded tables.
  static void SetUpTestSuite() {
    auto tokenizer = NewSentenceTokenizer();
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message();
    tokenizer_ = std::make_unique<DefaultSentenceTokenizer>(*std::move(tokenizer));
  }
  static void TearDownTestSuite() { tokenizer_.reset(); }

  // The sentences must follow each other without gaps, cover the whole text and hold exactly the
  // bytes between their offsets; their texts must be the expected ones.
  static void ExpectSentences(const DefaultSentenceTokenizer& tokenizer, const Case& c) {
    SCOPED_TRACE(c.name);
    const std::vector<Sentence> got = tokenizer.Tokenize(c.text);
    // offset holds the end of the previous sentence. Requiring each Start to equal it makes the
    // sentences contiguous, Start < End rules out empty ones, and a final offset equal to the size
    // proves the whole text is covered. An empty text passes with no sentences.
    std::size_t offset = 0;
    std::vector<std::string> texts;
    for (const Sentence& s : got) {
      EXPECT_EQ(s.Start, offset);
      EXPECT_LT(s.Start, s.End);
      // ASSERT stops before substr could be given a range past the text.
      ASSERT_LE(s.End, c.text.size());
      EXPECT_EQ(s.Text, c.text.substr(s.Start, s.End - s.Start));
      offset = s.End;
      texts.push_back(s.Text);
    }
    EXPECT_EQ(offset, c.text.size());
    EXPECT_EQ(texts, c.sentences);
  }

  static void ExpectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) ExpectSentences(*tokenizer_, c);
  }

  static std::unique_ptr<DefaultSentenceTokenizer> tokenizer_;
};

// The static member needs this definition outside the class.
std::unique_ptr<DefaultSentenceTokenizer> EnglishSentenceTokenizerTest::tokenizer_;

TEST_F(EnglishSentenceTokenizerTest, ShortExamples) {
  // The two trailing-blank cases differ: one blank stays with the sentence before it, while two
  // blanks become a sentence of their own. Abbreviations and ellipses end a sentence only before a
  // word that the tables or orthography mark as a start.
  ExpectAll({
      {"two sentences", "Hello world. How are you?", {"Hello world.", " How are you?"}},
      {"added abbreviation gov", "I met the gov. officials. They agreed.",
       {"I met the gov. officials.", " They agreed."}},
      {"abbreviation before a lower-case word", "The U.S. economy grew. Prices rose.",
       {"The U.S. economy grew.", " Prices rose."}},
      {"abbreviation before a sentence starter", "I live in the U.S. The weather is nice.",
       {"I live in the U.S.", " The weather is nice."}},
      {"ellipsis before a lower-case word", "Wait... what?", {"Wait... what?"}},
      {"ellipsis before a sentence starter", "Call me Ishmael... Some years ago I went to sea.",
       {"Call me Ishmael...", " Some years ago I went to sea."}},
      {"list number", "1. Buy milk", {"1. Buy milk"}},
      {"two trailing blanks", "Hello.  ", {"Hello.", "  "}},
      {"one trailing blank", "Hello. ", {"Hello. "}},
      {"no end mark", "no end here", {"no end here"}},
      {"empty", "", {}},
      {"closing quote before a capital", "He said \"Stop.\" Then he left.",
       {"He said \"Stop.\"", " Then he left."}},
      {"closing quote before a lower-case word", "He said \"stop.\" and left.",
       {"He said \"stop.\" and left."}},
      {"question inside a quotation", "\"Are you coming?\" she asked.",
       {"\"Are you coming?\" she asked."}},
      {"marks in a row", "Really?! Yes.", {"Really?!", " Yes."}},
      {"lone periods", "Hello . . World", {"Hello . .", " World"}},
      {"full-width period", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82 Hello there. Bye",
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", " Hello there.", " Bye"}},
      // Decided by the trained tables rather than by common sense: a word with two periods
      // before a word that the tables do not mark as a sentence start does not end a sentence.
      {"price before a period", "The stock rose to $41.25. Analysts expected more.",
       {"The stock rose to $41.25. Analysts expected more."}},
      {"abbreviation missing from the tables", "She bought apples, oranges, etc. and went home.",
       {"She bought apples, oranges, etc.", " and went home."}},
  });
}

TEST_F(EnglishSentenceTokenizerTest, Paragraphs) {
  // A line break after a sentence end opens the next sentence, while a final newline stays with
  // the last one. "a.m." before a capital ends a sentence, whereas "Dr." before a name does not.
  ExpectAll({
      {"news",
       "WASHINGTON (Reuters) - The U.S. Federal Reserve raised interest rates by 0.25 percentage "
       "points on Wednesday. Fed Chair Jerome Powell said the economy remained strong. Inflation "
       "rose 3.2% in March, according to Commerce Department data released on Friday. Mr. Powell "
       "declined to comment further.\n",
       {"WASHINGTON (Reuters) - The U.S. Federal Reserve raised interest rates by 0.25 percentage "
        "points on Wednesday.",
        " Fed Chair Jerome Powell said the economy remained strong.",
        " Inflation rose 3.2% in March, according to Commerce Department data released on Friday.",
        " Mr. Powell declined to comment further.\n"}},
      {"dialogue",
       "\"Are you coming?\" she asked. \"I don't know,\" he replied. \"Maybe later!\" Then he left "
       "the room. She sighed and said, 'Fine.' Nobody answered.",
       {"\"Are you coming?\" she asked.", " \"I don't know,\" he replied.", " \"Maybe later!\"",
        " Then he left the room.", " She sighed and said, 'Fine.'", " Nobody answered."}},
      {"list",
       "Shopping list:\n1. Buy milk.\n2. Call Dr. Smith at 5 p.m. tomorrow.\n3. Pay the bills, e.g. "
       "electricity and water.\n\nThe meeting is at 10 a.m. in Room B. Bring your notes.\n",
       {"Shopping list:\n1. Buy milk.", "\n2. Call Dr. Smith at 5 p.m. tomorrow.",
        "\n3. Pay the bills, e.g. electricity and water.",
        "\n\nThe meeting is at 10 a.m. in Room B.", " Bring your notes.\n"}},
      {"abbreviations",
       "Sgt. Miller met Gen. Patton at 9 a.m. They spoke for an hour. The U.N. met on Jan. 5 in "
       "New York. It was Dr. Smith. He was late.",
       {"Sgt. Miller met Gen. Patton at 9 a.m.", " They spoke for an hour.",
        " The U.N. met on Jan. 5 in New York.", " It was Dr. Smith.", " He was late."}},
      {"decimals",
       "Shares closed at 41.25 dollars. Analysts expected more. It costs 3.50 euros. That is "
       "cheap. Is it (really) true? I think so.",
       {"Shares closed at 41.25 dollars.", " Analysts expected more.", " It costs 3.50 euros.",
        " That is cheap.", " Is it (really) true?", " I think so."}},
  });
}

// A number with a full stop is the number of a list item only where one stands: at the start of
// the text or of a line, right after a sentence break, or in a list written on one line. Elsewhere
// it ends a sentence as any word would, unless the next word does not start one.
TEST_F(EnglishSentenceTokenizerTest, NumbersBeforeAFullStop) {
  // The one-line list cases show that the list context ends at a newline. A number with an
  // exclamation mark is handled like any other word.
  ExpectAll({
      {"year", "The treaty was signed in 1815. It redrew the map.",
       {"The treaty was signed in 1815.", " It redrew the map."}},
      {"ages", "She turned 30. Her brother is 27.", {"She turned 30.", " Her brother is 27."}},
      {"year before a sentence starter", "He was born in 1990. Then he moved.",
       {"He was born in 1990.", " Then he moved."}},
      {"history paragraph",
       "Napoleon was defeated at Waterloo in June 1815. The Congress of Vienna had already met in "
       "1814. Its decisions shaped Europe until 1914. Few treaties lasted as long.",
       {"Napoleon was defeated at Waterloo in June 1815.",
        " The Congress of Vienna had already met in 1814.",
        " Its decisions shaped Europe until 1914.", " Few treaties lasted as long."}},
      {"report with a count", "The survey reached 1200 households in 2019. Most answered online. "
       "The response rate was 64. This is higher than in 2015.",
       {"The survey reached 1200 households in 2019.", " Most answered online.",
        " The response rate was 64.", " This is higher than in 2015."}},
      // What stays one sentence: the next word does not start one, and list numbers.
      {"number before a lower-case word", "The score was 3. not bad at all.",
       {"The score was 3. not bad at all."}},
      {"list number at the start", "1. Buy milk", {"1. Buy milk"}},
      {"list number after a break", "Do this first. 2. Then call me.",
       {"Do this first.", " 2. Then call me."}},
      {"list on one line", "Steps: 1. Open the box 2. Remove the cover 3. Plug it in.",
       {"Steps: 1. Open the box 2. Remove the cover 3. Plug it in."}},
      {"list on one line with capitals", "1. Milk 2. Bread 3. Eggs", {"1. Milk 2. Bread 3. Eggs"}},
      {"list items on their lines",
       "Agenda for Monday\n1. Budget\n2. Hiring plans for 2025\n3. Any other business",
       {"Agenda for Monday\n1. Budget\n2. Hiring plans for 2025\n3. Any other business"}},
      {"list item after a blank line", "We met in 2020.\n\n4. The next point",
       {"We met in 2020.", "\n\n4. The next point"}},
      // A list on one line ends with its line: a 2 on the next line is not its second item.
      {"list on one line, then a number on the next", "1. Milk 2. Bread\nShe bought 2. Then left.",
       {"1. Milk 2. Bread\nShe bought 2.", " Then left."}},
      // Other list-number forms are left as they were.
      {"number with an exclamation mark", "It happened in 2023! Nobody expected it.",
       {"It happened in 2023! Nobody expected it."}},
  });
}

// A long run of one kind of white space is a boundary like a short one (and costs time in step
// with its length; the benchmark measures that).
TEST_F(EnglishSentenceTokenizerTest, LongWhiteSpaceRuns) {
  // Each run is 200000 bytes of one character, repeated for a space, a newline and a tab. A run
  // after a break opens the next sentence, a run at the end forms its own sentence, and a text
  // made only of the run is one sentence.
  for (const char blank : {' ', '\n', '\t'}) {
    const std::string run(200000, blank);
    ExpectAll({
        {"run between sentences", "It rained. " + run + "The end.",
         {"It rained.", " " + run + "The end."}},
        {"run inside a sentence", "It" + run + "rained. Yes.", {"It" + run + "rained.", " Yes."}},
        {"only the run", run, {run}},
        {"run at the end", "It rained." + run, {"It rained.", run}},
    });
  }
}

TEST_F(EnglishSentenceTokenizerTest, InvalidUtf8AndWhiteSpace) {
  // Sentences are byte ranges of the input, so invalid bytes pass through unchanged inside them. A
  // text made only of white space is still one sentence.
  ExpectAll({
      {"invalid bytes", "Bad \xFF byte here. Next \xC3 one!\xE2\x80",
       {"Bad \xFF byte here.", " Next \xC3 one!\xE2\x80"}},
      {"invalid byte ends a sentence's last word", "Stop\xFF. Go on.", {"Stop\xFF.", " Go on."}},
      {"only invalid bytes", "\xC3\x28\xA0\xA1", {"\xC3\x28\xA0\xA1"}},
      {"blank", " ", {" "}},
      {"blanks and line ends", "  \n\n\t ", {"  \n\n\t "}},
      {"ideographic space", "\xE3\x80\x80", {"\xE3\x80\x80"}},
      {"trailing paragraph", "One. Two.\n\n\n", {"One.", " Two.", "\n\n\n"}},
  });
}

// Texts glued from fragments that stress the word cutting and the passes: marks, quotes, numbers,
// Unicode and broken UTF-8, white space of several kinds.
TEST_F(EnglishSentenceTokenizerTest, ArbitraryTextsAreCoveredWithoutGaps) {
  const std::vector<std::string> fragments = {
      "Mr.", "U.S.", "e.g.", "1.", "12)", "3.5", "...", ".", "?", "!", "\"", "'", ")", "(", "N\xC2\xB0.",
      "The", "the", "word", "Word.", " ", "  ", "\n", "\n\n", "\t", "\xC2\xA0", "\xE3\x80\x80",
      "\xE3\x80\x82", "\xEF\xBC\x81", "\xE2\x80\x9D", "\xFF", "\xC3", "\xE2\x80", "\xED\xA0\x80", "x"};
  // A linear congruential step modulo 2^32, relying on uint32 wraparound and a fixed seed of 7,
  // makes the 2000 texts the same on every run. The count of pieces comes from the top 8 bits
  // modulo 24, so it ranges from 0 to 23. The fragment index is taken from bit 16 upward.
  std::uint32_t state = 7;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    state = state * 1664525u + 1013904223u;
    const int pieces = static_cast<int>((state >> 24) % 24);
    for (int i = 0; i < pieces; ++i) {
      state = state * 1664525u + 1013904223u;
      text += fragments[(state >> 16) % fragments.size()];
    }
    // Only coverage is checked here, since the right cut points for random texts are not known.
    const std::vector<Sentence> sentences = tokenizer_->Tokenize(text);
    std::size_t offset = 0;
    for (const Sentence& s : sentences) {
      // ASSERT ends the test at the first bad round, printing the text with its bytes escaped so
      // it can be replayed.
      ASSERT_EQ(s.Start, offset) << testing::PrintToString(text);
      ASSERT_LT(s.Start, s.End) << testing::PrintToString(text);
      ASSERT_LE(s.End, text.size()) << testing::PrintToString(text);
      ASSERT_EQ(s.Text, text.substr(s.Start, s.End - s.Start));
      offset = s.End;
    }
    ASSERT_EQ(offset, text.size()) << testing::PrintToString(text);
  }
}

TEST_F(EnglishSentenceTokenizerTest, AnnotatedTokens) {
  EXPECT_TRUE(tokenizer_->AnnotatedTokens("").empty());
  const std::vector<Token> tokens = tokenizer_->AnnotatedTokens("I met Mr. Li. Yes");
  ASSERT_EQ(tokens.size(), 5u);
  // "Mr." is marked as an abbreviation without a break, and "Li." as a break before "Yes".
  const bool sent_break[] = {false, false, false, true, false};
  const bool abbr[] = {false, false, true, false, false};
  const std::size_t position[] = {1, 5, 9, 13, 17};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].SentBreak, sent_break[i]) << tokens[i].String();
    EXPECT_EQ(tokens[i].Abbr, abbr[i]) << tokens[i].String();
    EXPECT_EQ(tokens[i].Position, position[i]) << tokens[i].String();
  }
}

TEST(EnglishWordTokenizerTest, EndMarkLists) {
  const WordTokenizer words(std::make_shared<const DefaultPunctStrings>());
  struct Mark {
    std::string text;
    bool sent_end;
    bool unreliable;
  };
  // A plain final period is not counted by HasSentEndChars, but question and exclamation marks
  // are, even when followed by more text such as "(b" or "[1]". A mark before a closing quote is
  // both an end and unreliable. The full-width forms and the empty token count as neither.
  const Mark marks[] = {
      {"a.", false, false},
      {"a?", true, false},
      {"a!", true, false},
      {"a.\"", true, true},
      {"a.\xE2\x80\x9D", true, true},   // .”
      {"a?\xE2\x80\x99", true, true},   // ?’
      {"a.(b", true, false},
      {"a![1]", true, false},
      {"\xE5\xA5\xBD\xEF\xBC\x81", false, false},  // 好！: no full-width marks in English
      {"\xE5\xA5\xBD\xE3\x80\x82\xE2\x80\x9D", false, false},
      {"", false, false},
  };
  for (const Mark& m : marks) {
    const Token t = NewToken(m.text);
    EXPECT_EQ(words.HasSentEndChars(t), m.sent_end) << m.text;
    EXPECT_EQ(words.HasUnreliableEndChars(t), m.unreliable) << m.text;
  }
}

TEST(NewSentenceTokenizerTest, CallerStorageGainsTheAddedAbbreviations) {
  auto storage = std::make_shared<Storage>();
  storage->AbbrevTypes.Add("capt");
  storage->SentStarters.Add("the");
  auto tokenizer = NewSentenceTokenizer(storage);
  ASSERT_TRUE(tokenizer.ok());
  // The tokenizer keeps the caller's pointer instead of making a copy, so the abbreviations it
  // adds appear in the caller's table alongside "capt".
  EXPECT_EQ(tokenizer->storage(), storage);
  for (const char* abbreviation : {"capt", "sgt", "gov", "no"}) {
    EXPECT_TRUE(storage->AbbrevTypes.Has(abbreviation)) << abbreviation;
  }
  const std::string text = "Capt. Miller and Sgt. Lee met. The end.";
  // "Sgt." does not cut because it was added, and "met." before the stored starter "the" does; the
  // offsets are 0 to 30 and 30 to 39.
  const std::vector<Sentence> want = {{0, 30, "Capt. Miller and Sgt. Lee met."},
                                      {30, 39, " The end."}};
  EXPECT_EQ(tokenizer->Tokenize(text), want);
}

TEST(NewSentenceTokenizerTest, StorageWithoutTables) {
  // "{}" loads empty tables. The tokenizer still adds its own abbreviations, so "Gov." stays
  // inside the first sentence while "Li." ends it.
  const auto loaded = LoadTraining("{}");
  ASSERT_TRUE(loaded.ok());
  auto tokenizer = NewSentenceTokenizer(std::make_shared<Storage>(*loaded));
  ASSERT_TRUE(tokenizer.ok());
  const std::vector<Sentence> want = {{0, 8, "Gov. Li."}, {8, 13, " Yes."}};
  EXPECT_EQ(tokenizer->Tokenize("Gov. Li. Yes."), want);
}

}  // namespace
}  // namespace sentences::english
