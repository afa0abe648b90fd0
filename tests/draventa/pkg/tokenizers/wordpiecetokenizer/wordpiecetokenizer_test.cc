/*
 * Tests greedy longest-match splitting of words into vocabulary pieces, with "##" on every piece
 * after the first and offsets counted in characters rather than bytes. It also covers a word
 * length limit of 100 characters, refusal of a vocabulary without "[UNK]", and GroupSubWords
 * joining pieces back into words. Small vocabularies are built inline through Vocab and Over. The
 * BertVocabularyTest fixture loads the shared uncased BERT vocabulary once per suite and skips its
 * tests when the file is absent.
 */
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "draventa/pkg/tokenizers/tokens_testing.h"
#include "testing/shared_data.h"

namespace draventa::tokenizers::wordpiecetokenizer {
namespace {

using ::testing::ElementsAre;
using tokentest::Pairs;
using tokentest::Token;

// New takes the vocabulary as a shared pointer to const, so the tokenizer and the test can both
// hold it.
std::shared_ptr<const vocabulary::Vocabulary> Vocab(std::initializer_list<std::string_view> terms) {
  return std::make_shared<const vocabulary::Vocabulary>(vocabulary::New(terms));
}

// A tokenizer over a vocabulary that holds "[UNK]".
WordPieceTokenizer Over(std::shared_ptr<const vocabulary::Vocabulary> vocab) {
  auto made = New(std::move(vocab));
  // ADD_FAILURE rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  if (!made.ok()) ADD_FAILURE() << made.error().message();
  return std::move(made).value();
}

TEST(WordPieceTokenizerTest, LongestPiecesFromTheLeft) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Token> pieces;
  };
  // In "unaffx able", "un" and "##aff" match but "x" does not, so the whole word from 0 to 6
  // becomes one "[UNK]". In "[CLS] x[CLS]", only the standalone "[CLS]" is looked up whole. Inside
  // "x[CLS]", the offsets show x, "[", "CLS" and "]" as four separate unknown words. In "unun",
  // the second "un" would need "##un", which the vocabulary lacks.
  const Case cases[] = {
      {"pieces with continuation marks",
       "unaffable",
       {{"un", 0, 2}, {"##aff", 2, 5}, {"##able", 5, 9}}},
      {"word that cannot be covered", "unaffablex", {{"[UNK]", 0, 10}}},
      {"pieces found before a failure are dropped",
       "unaffx able",
       {{"[UNK]", 0, 6}, {"able", 7, 11}}},
      {"offsets of later words",
       "un, unaffable!",
       {{"un", 0, 2},
        {",", 2, 3},
        {"un", 4, 6},
        {"##aff", 6, 9},
        {"##able", 9, 13},
        {"!", 13, 14}}},
      {"longest candidate wins", "abcbc ab", {{"abc", 0, 3}, {"##bc", 3, 5}, {"ab", 6, 8}}},
      {"continuation needs the marked term", "ableable", {{"able", 0, 4}, {"##able", 4, 8}}},
      {"unmarked term not used after the start", "unun", {{"[UNK]", 0, 4}}},
      {"special word looked up whole",
       "[CLS] x[CLS]",
       {{"[CLS]", 0, 5}, {"[UNK]", 6, 7}, {"[UNK]", 7, 8}, {"[UNK]", 8, 11}, {"[UNK]", 11, 12}}},
      {"special word missing from the vocabulary", "[SEP]", {{"[UNK]", 0, 5}}},
      {"non-ascii pieces count characters",
       "\u00E9t\u00E9 \u00E9t\u00E9s",
       {{"\u00E9", 0, 1},
        {"##t\u00E9", 1, 3},
        {"\u00E9", 4, 5},
        {"##t\u00E9", 5, 7},
        {"##s", 7, 8}}},
      {"invalid byte is matched as U+FFFD", "\u00E9\xFF", {{"\u00E9", 0, 1}, {"##\uFFFD", 1, 2}}},
      {"empty text", "", {}},
  };
  // "able" and "##able" are both present so "ableable" shows the marked form is used after the
  // first piece; "ab" beside "abc" shows the longer match is taken.
  WordPieceTokenizer tokenizer =
      Over(Vocab({"un", "##aff", "##able", "able", "[UNK]", "ab", "abc", "##bc", "a", ",", "!",
                  "[CLS]", "\u00E9", "##t\u00E9", "##s", "##\uFFFD"}));
  for (const Case& c : cases) {
    // Names the failing case in the output, since all cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.Tokenize(c.text), Pairs(c.pieces));
  }
}

TEST(WordPieceTokenizerTest, WordLengthLimitInCharacters) {
  const std::string hundred(100, 'a');
  const std::string hundred_one(101, 'a');
  std::string wide_hundred;  // 100 characters, 200 bytes
  for (int i = 0; i < 100; ++i) wide_hundred += "\u00E9";
  WordPieceTokenizer tokenizer =
      Over(Vocab({"[UNK]", hundred, hundred_one, wide_hundred, wide_hundred + "\u00E9"}));

  EXPECT_EQ(tokenizer.Tokenize(hundred), Pairs({{hundred, 0, 100}}));
  EXPECT_EQ(tokenizer.Tokenize(wide_hundred), Pairs({{wide_hundred, 0, 100}}));
  // The 101-character word is in the vocabulary yet becomes "[UNK]", so the limit applies before
  // lookup; the unknown token still spans the whole word, 2 to 103.
  EXPECT_EQ(tokenizer.Tokenize("x " + hundred_one), Pairs({{"[UNK]", 0, 1}, {"[UNK]", 2, 103}}));
  // The limit counts characters: 101 two-byte letters (202 bytes) give "[UNK]", while 100 of them
  // (200 bytes) pass above.
  EXPECT_EQ(tokenizer.Tokenize(wide_hundred + "\u00E9"), Pairs({{"[UNK]", 0, 101}}));
}

TEST(WordPieceTokenizerTest, WordPieceTokenizeTakesWordsAsGiven) {
  WordPieceTokenizer tokenizer = Over(Vocab({"[UNK]", "un", "##able", "a b"}));
  // Offsets of the given words are kept as they are; words are not split again; empty words
  // yield nothing.
  EXPECT_EQ(tokenizer.WordPieceTokenize(
                Pairs({{"unable", 10, 16}, {"", 16, 16}, {"a b", 20, 23}, {"x", 30, 31}})),
            Pairs({{"un", 10, 12}, {"##able", 12, 16}, {"a b", 20, 23}, {"[UNK]", 30, 31}}));
}

// A vocabulary read from a damaged file may lack "[UNK]": the tokenizer over it is refused when
// it is made, instead of stopping the program at the first word that it cannot cover.
TEST(WordPieceTokenizerTest, VocabularyWithoutUnknownTokenIsRefused) {
  // The unknown token must match "[UNK]" exactly; "[unk]" and "UNK" do not count.
  auto made = New(Vocab({"un", "##able", "[unk]", "UNK"}));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Missing unk-token");
}

TEST(GroupSubWordsTest, JoinsContinuationPieces) {
  EXPECT_EQ(GroupSubWords(Pairs({{"un", 0, 2}, {"##aff", 2, 5}, {"##able", 5, 9}, {"x", 10, 11}})),
            Pairs({{"unaffable", 0, 9}, {"x", 10, 11}}));
  // A piece that is only "##" adds an empty string to the previous word, so "#" keeps its text and
  // its span grows to 4 through 7.
  EXPECT_EQ(GroupSubWords(Pairs({{"[UNK]", 0, 3}, {"#", 4, 5}, {"##", 5, 7}, {"a", 8, 9}})),
            Pairs({{"[UNK]", 0, 3}, {"#", 4, 7}, {"a", 8, 9}}));
  // A leading continuation piece has no word to extend and stands as it is.
  EXPECT_EQ(GroupSubWords(Pairs({{"##s", 0, 1}, {"##t", 1, 2}})), Pairs({{"##st", 0, 2}}));
  // An empty list groups to an empty list.
  EXPECT_TRUE(GroupSubWords({}).empty());
}

// The uncased BERT vocabulary as shipped with the pretrained models.
class BertVocabularyTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite and fills the shared static vocab_; when the file is missing
  // vocab_ stays null and SetUp skips every test.
  static void SetUpTestSuite() {
    const std::string path = testing_support::SharedData("bert-base-uncased-vocab.txt");
    if (!std::filesystem::exists(path)) return;
    auto v = vocabulary::NewFromFile(path);
    ASSERT_TRUE(v.ok()) << v.error().message();
    vocab_ = std::make_shared<const vocabulary::Vocabulary>(std::move(*v));
  }
  // Releases the shared vocabulary when the suite ends rather than at program exit.
  static void TearDownTestSuite() { vocab_.reset(); }
  void SetUp() override {
    if (vocab_ == nullptr) GTEST_SKIP() << "no BERT vocabulary beside the repository";
  }
  static std::shared_ptr<const vocabulary::Vocabulary> vocab_;
};
// Out-of-class definition of the static member, which the class declares but does not define.
std::shared_ptr<const vocabulary::Vocabulary> BertVocabularyTest::vocab_;

TEST_F(BertVocabularyTest, KnownTokenizations) {
  WordPieceTokenizer tokenizer = Over(vocab_);
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"john johanson's house", {"john", "johan", "##son", "'", "s", "house"}},
      {"i have a new gpu!", {"i", "have", "a", "new", "gp", "##u", "!"}},
      {"embeddings", {"em", "##bed", "##ding", "##s"}},
      {"unaffable", {"una", "##ffa", "##ble"}},
      {"[CLS] the u.s. economy grew 3.5% in 2019. [SEP]",
       {"[CLS]", "the", "u", ".", "s", ".", "economy", "grew", "3", ".", "5", "%", "in", "2019",
        ".", "[SEP]"}},
      // No case folding here: upper-case words are the caller's business.
      {"Hello", {"[UNK]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetStrings(tokenizer.Tokenize(c.text)), c.pieces);
  }
  auto pieces = tokenizer.Tokenize("[CLS] embeddings [SEP]");
  std::vector<std::int64_t> ids;
  // MustID stops the program on a missing term; every piece here came from this vocabulary, so
  // each lookup finds its id.
  for (const auto& p : pieces) ids.push_back(vocab_->MustID(p.String));
  // 101 and 102 are the ids of "[CLS]" and "[SEP]" in this vocabulary, as the vocabulary file test
  // also checks.
  EXPECT_THAT(ids, ElementsAre(101, 7861, 8270, 4667, 2015, 102));
}

TEST_F(BertVocabularyTest, PiecesAndWordsMatchTheInputText) {
  // Quotes, dashes, apostrophes, digits, CJK and Cyrillic letters, a double space and a line feed,
  // so offsets are checked against characters of several byte widths.
  const std::string text =
      "\"well,\" she said, \u201Cthe committee's report\u2014all 212 pages of it\u2014won't be "
      "ready until mid-march.\u201D  meanwhile, dr. o'neill (the cafe's owner) listed: "
      "(1) resumes; (2) naive estimates of 4.75 million; "
      "(3) \u6771\u4EAC and \u043C\u043E\u0441\u043A\u0432\u0430.\n"
      "pneumonoultramicroscopicsilicovolcanoconiosis isn't a word you'll hear every day.";
  WordPieceTokenizer tokenizer = Over(vocab_);
  auto pieces = tokenizer.Tokenize(text);

  // The text as characters, to compare offsets with.
  std::vector<std::string> chars;
  // Splits the text by UTF-8 decoding into one string per character, so offsets, which count
  // characters, index straight into chars.
  for (std::size_t i = 0; i < text.size();) {
    common::DecodedRune r = common::DecodeRune(text, i);
    chars.push_back(text.substr(i, r.width));
    i += r.width;
  }
  auto slice = [&](const OffsetsType& o) {
    std::string s;
    // Joins the characters from Start up to, but not including, End.
    for (auto k = o.Start; k < o.End; ++k) s += chars[static_cast<std::size_t>(k)];
    return s;
  };
  std::int64_t last_end = 0;
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.String);
    // Every piece spans at least one character and starts no earlier than the previous one ended,
    // so pieces never overlap or go backwards.
    ASSERT_LT(p.Offsets.Start, p.Offsets.End);
    ASSERT_LE(last_end, p.Offsets.Start);
    last_end = p.Offsets.End;
    // Every word in this text is expected to be covered by the vocabulary.
    EXPECT_NE(p.String, "[UNK]");
    std::string_view piece = p.String;
    // A continuation piece's text carries "##" that the input lacks, so the mark is removed before
    // comparing with the slice.
    if (piece.starts_with("##")) piece.remove_prefix(2);
    EXPECT_EQ(slice(p.Offsets), piece);
  }
  // Grouped pieces give back the base tokenizer's words.
  auto words = basetokenizer::New().Tokenize(text);
  EXPECT_EQ(GroupSubWords(pieces), words);
}

}  // namespace
}  // namespace draventa::tokenizers::wordpiecetokenizer
