#include "wendrill/bpetokenizer/bpetokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_folder.h"
#include "wendrill/bytelevelpretokenizer/bytelevelpretokenizer.h"
#include "wendrill/models/bpemodel/bpemodel.h"
#include "wendrill/splitpattern/splitpattern.h"
#include "wendrill/bpetokenizer/bpe_testing.h"

namespace wendrill::bpetokenizer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using models::bpemodel::BPEModel;
using models::bpemodel::MergeMap;
using models::bpemodel::MergeMapFromString;
using vocabulary::Vocabulary;
using namespace bpetest;

// The pieces that the split pattern cuts `text` into.
std::vector<std::string> Pieces(std::string_view text) {
  splitpattern::RegexSplitPattern pattern(bytelevelpretokenizer::SplittingRegexp());
  auto captures = pattern.FindMatches(text);
  EXPECT_TRUE(captures.ok());
  std::vector<std::string> out;
  for (const auto& c : *captures) {
    out.emplace_back(text.substr(c.Offsets.Start, c.Offsets.End - c.Offsets.Start));
  }
  return out;
}

TEST(SplitPatternTest, CutsTextIntoThePatternsStretches) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"Hello world", {"Hello", " world"}},
      {"don't", {"don", "'t"}},
      {"DON'T", {"DON", "'T"}},
      {"We'LL they'Re I'M", {"We", "'LL", " they", "'Re", " I", "'M"}},
      {"a  b", {"a", " ", " b"}},
      {"a   ", {"a", "   "}},
      {"   ", {"   "}},
      {"x\t\ny", {"x", "\t", "\n", "y"}},
      {"x \t y", {"x", " \t", " y"}},
      {"naïve日本 語", {"naïve日本", " 語"}},
      {"abc123 45.6!?", {"abc", "123", " 45", ".", "6", "!?"}},
      {"٣٤٥ ½", {"٣٤٥", " ½"}},
      // White_Space beyond ASCII: U+0085, U+00A0, U+2028, U+3000 (never joined to a word).
      {"a\u0085b", {"a", "\u0085", "b"}},
      {"a\u00a0b", {"a", "\u00a0", "b"}},
      {"a\u2028\u3000b", {"a", "\u2028", "\u3000", "b"}},
      // A byte outside any UTF-8 sequence matches nothing: it lies in an unmatched stretch.
      {"ab\xff" "cd", {"ab", "\xff", "cd"}},
      {"\xe2\x82 x", {"\xe2\x82", " x"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Pieces(c.text), ElementsAreArray(c.pieces)) << c.text;
  }
}

TEST(BytesCharTest, TableAndInverseAgree) {
  const auto& table = bytelevelpretokenizer::BytesChar();
  EXPECT_EQ(table[' '], U'\u0120');
  EXPECT_EQ(table['\n'], U'\u010A');
  EXPECT_EQ(table['A'], U'A');
  EXPECT_EQ(table[173], U'\u0143');
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    seen.insert(table[b]);
    EXPECT_EQ(bytelevelpretokenizer::CharByte(table[b]), b);
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(bytelevelpretokenizer::CharByte(U'\u0144'), std::nullopt);
  EXPECT_EQ(bytelevelpretokenizer::CharByte(32), std::nullopt);
}

std::vector<std::string> ModelTokens(const std::shared_ptr<const Vocabulary>& vocab,
                                     std::string_view merges, std::string_view text) {
  auto m = MergeMapFromString(merges, *vocab);
  EXPECT_TRUE(m.ok()) << m.error().message();
  BPEModel model(vocab, std::make_shared<const MergeMap>(*std::move(m)));
  auto tokens = model.Tokenize(text);
  EXPECT_TRUE(tokens.ok());
  std::vector<std::string> out;
  std::ptrdiff_t at = 0;
  for (const auto& t : *tokens) {
    EXPECT_EQ(t.Offsets.Start, at);
    at = t.Offsets.End;
    out.push_back(t.Value);
  }
  return out;
}

TEST(BPEModelTest, MergesByRankThenLeftmost) {
  auto v = Vocab({"a", "b", "c", "ab", "bc", "aa", "abc"});
  EXPECT_THAT(ModelTokens(v, "a b\nb c\n", "abc"), ElementsAre("ab", "c"));
  EXPECT_THAT(ModelTokens(v, "b c\na b\n", "abc"), ElementsAre("a", "bc"));
  EXPECT_THAT(ModelTokens(v, "a a\n", "aaa"), ElementsAre("aa", "a"));
  EXPECT_THAT(ModelTokens(v, "a b\nab c\n", "abcab"), ElementsAre("abc", "ab"));
  EXPECT_THAT(ModelTokens(v, "a b\n", ""), ElementsAre());
  // A character that is no term is left out, and its neighbours may merge across it (the merged
  // token then spans it).
  EXPECT_THAT(ModelTokens(v, "a b\n", "axb"), ElementsAre("ab"));
  // A stale entry (the pair (b, c) after b merged with a) is skipped.
  EXPECT_THAT(ModelTokens(v, "a b\nb c\nab c\n", "abc"), ElementsAre("abc"));
}

TEST(MergeMapTest, ReadsRanksAndReportsTheFirstBadLine) {
  auto v = Vocab({"a", "b", "c", "ab", "bc", "abc"});
  auto m = MergeMapFromString("#version: 0.2\na b\r\nb c\nab c\na b", *v);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Size(), 3u);
  // A pair listed again keeps the later line's value.
  EXPECT_EQ(*m->Get(0, 1), (models::bpemodel::MergeValue{3, 3}));
  EXPECT_EQ(*m->Get(1, 2), (models::bpemodel::MergeValue{1, 4}));
  EXPECT_EQ(m->Get(2, 1), std::nullopt);

  struct Case {
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"#version: 0.2\na b\nmalformed\n", "line 3: malformed merges"},
      {"a b\n\nb c\n", "line 2: malformed merges"},
      {"a  b\n", "line 1: malformed merges"},
      {"a b c\n", "line 1: malformed merges"},
      {" a\n", "line 1: left merge token is out of vocabulary"},
      {"x b\n", "line 1: left merge token is out of vocabulary"},
      {"a x\n", "line 1: right merge token is out of vocabulary"},
      {"c a\n", "line 1: merged token is out of vocabulary"},
      {"a b\n" + std::string(70000, 'a') + " b\n", "line 2: line too long"},
  };
  for (const Case& c : cases) {
    auto bad = MergeMapFromString(c.content, *v);
    ASSERT_FALSE(bad.ok()) << c.content;
    EXPECT_EQ(bad.error().message(), c.message);
  }
}

// A model folder with the given files.
std::string Folder(const testing_support::TempFolder& dir, const std::string& vocab,
                   const std::string& merges) {
  dir.Write("vocab.json", vocab);
  dir.Write("merges.txt", merges);
  return dir.path().string();
}

TEST(BPETokenizerTest, LoadingErrorsNameTheFile) {
  testing_support::TempFolder dir;
  auto missing = NewFromModelFolder(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("loading vocabulary from file " + dir.path().string() + "/vocab.json: open"));

  Folder(dir, R"({"a": 0, "b": 1, "ab": 2})", "#version: 0.2\na b\nb\n");
  auto bad = NewFromModelFolder(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "loading merges from file " + dir.path().string() + "/merges.txt: line 3: malformed merges");

  dir.Write("vocab.json", R"({"a": -1})");
  bad = NewFromModelFolder(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("loading vocabulary from file"));
}

TEST(BPETokenizerTest, EncodesWithByteOffsetsIntoTheInput) {
  BPETokenizer t = Tiny();
  auto e = t.Encode("Hello world");
  ASSERT_TRUE(e.ok());
  EXPECT_THAT(e->Tokens, ElementsAre("Hello", "Ġworld"));
  EXPECT_EQ(e->Offsets[0], (strutils::ByteOffsets{0, 5}));
  EXPECT_EQ(e->Offsets[1], (strutils::ByteOffsets{5, 11}));
  EXPECT_THAT(e->Words, ElementsAre(0, 0));
  EXPECT_THAT(e->TypeIDs, ElementsAre(0, 0));
  EXPECT_THAT(e->AttentionMask, ElementsAre(1, 1));
  EXPECT_THAT(e->SpecialTokensMask, ElementsAre(0, 0));

  auto empty = t.Encode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IsEmpty());

  // Every byte of "é" becomes its own token, each aligned to the whole character.
  auto accent = t.Encode("é!");
  ASSERT_TRUE(accent.ok());
  EXPECT_THAT(accent->Tokens, ElementsAre("Ã", "©", "!"));
  EXPECT_EQ(accent->Offsets[0], (strutils::ByteOffsets{0, 2}));
  EXPECT_EQ(accent->Offsets[1], (strutils::ByteOffsets{0, 2}));
  EXPECT_EQ(accent->Offsets[2], (strutils::ByteOffsets{2, 3}));
}

// Characters that are no term are in no token, but they still take their bytes: the tokens after
// them point at their own characters.
TEST(BPETokenizerTest, CharactersOutsideTheVocabularyKeepTheirPlaces) {
  struct Case {
    std::vector<std::string_view> terms;
    std::string_view merges;
    std::string text;
    std::vector<std::string> tokens;
    std::vector<strutils::ByteOffsets> offsets;
  } cases[] = {
      // "b" and the blank's "Ġ" are no terms: the second "a" is at 3, not over the blank.
      {{"a"}, "", "ab a", {"a", "a"}, {{0, 1}, {3, 4}}},
      // Both byte characters of "é" are left out.
      {{"a"}, "", "éa", {"a"}, {{2, 3}}},
      // A merge across a left-out character spans it; the piece after still starts at its own
      // character.
      {{"a", "b", "ab"}, "a b\n", "axb b", {"ab", "b"}, {{0, 3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = std::make_shared<Vocabulary>();
    for (auto term : c.terms) v->AddTerm(term);
    auto m = MergeMapFromString(c.merges, *v);
    ASSERT_TRUE(m.ok()) << m.error().message();
    BPETokenizer t(v, std::make_shared<const MergeMap>(*std::move(m)));
    auto e = t.Encode(c.text);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->Tokens, c.tokens);
    EXPECT_EQ(e->Offsets, c.offsets);
  }
}

TEST(BPETokenizerTest, InvalidUTF8KeepsEveryOffsetInsideTheInput) {
  BPETokenizer t = Tiny();
  const std::vector<std::string> texts = {"a\xff" "b", "\xe2\x82", "x\xf0\x9f\x98 world\xc3",
                                          "\x80\x80\x80", "Hello \xed\xa0\x80 world"};
  for (const std::string& text : texts) {
    auto e = t.Encode(text);
    ASSERT_TRUE(e.ok()) << text;
    std::ptrdiff_t covered = 0;
    for (const auto& o : e->Offsets) {
      EXPECT_LE(0, o.Start);
      EXPECT_LE(o.Start, o.End);
      EXPECT_LE(o.End, static_cast<std::ptrdiff_t>(text.size()));
      EXPECT_GE(o.Start, covered > 0 ? covered - 4 : 0);
      covered = std::max(covered, o.End);
    }
    EXPECT_EQ(covered, static_cast<std::ptrdiff_t>(text.size())) << text;
  }
  auto e = t.Encode("a\xff" "b");
  ASSERT_TRUE(e.ok());
  EXPECT_THAT(e->Tokens, ElementsAre("a", "ÿ", "b"));
  EXPECT_EQ(e->Offsets[1], (strutils::ByteOffsets{1, 2}));
  // Decoding turns the invalid byte into U+FFFD.
  EXPECT_EQ(t.Detokenize(e->IDs), "a\uFFFD" "b");
}

TEST(BPETokenizerTest, LongRunsCoverTheWholeInput) {
  // Long stretches make the pattern backtrack far (white space before a non-blank) and give one
  // long piece to merge.
  BPETokenizer t = Tiny();
  const std::vector<std::string> texts = {std::string(200000, ' ') + "x", std::string(200000, 'l'),
                                          std::string(100000, '\n') + "\t\tHello", std::string(50000, '!')};
  for (const std::string& text : texts) {
    auto e = t.Encode(text);
    ASSERT_TRUE(e.ok()) << e.error().message().substr(0, 200);
    ASSERT_FALSE(e->Offsets.empty());
    EXPECT_EQ(e->Offsets.front().Start, 0);
    EXPECT_EQ(e->Offsets.back().End, static_cast<std::ptrdiff_t>(text.size()));
    EXPECT_EQ(t.Detokenize(e->IDs), text);
  }
}

TEST(BPETokenizerTest, DetokenizeTurnsByteCharactersBackIntoText) {
  BPETokenizer t = Tiny();
  const std::vector<std::string> texts = {"Hello world", "Café\nnaïve\t日本 👍🏽", "  two  blanks ",
                                          "CR\r\nLF"};
  for (const std::string& text : texts) {
    auto e = t.Encode(text);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(t.Detokenize(e->IDs), text);
  }
  auto hello = t.Encode("Hello world");
  ASSERT_TRUE(hello.ok());
  std::vector<std::int64_t> ids = {1000000, hello->IDs[0], 7, hello->IDs[1], -5};
  // Ids without a term are skipped; extra special tokens are written as they are.
  EXPECT_EQ(t.Detokenize(ids), "Hello\x07 world");
  t.SetExtraSpecialTokens({{1000000, "<s>"}, {7, "Ġ<x>"}});
  EXPECT_EQ(t.Detokenize(ids), "<s>HelloĠ<x> world");
  // A lone byte of a multi-byte character reads as U+FFFD.
  auto accent = t.Encode("é");
  ASSERT_TRUE(accent.ok());
  EXPECT_EQ(t.Detokenize(std::vector<std::int64_t>{accent->IDs[0]}), "\uFFFD");
}

// The peer matches contractions in lower case only, so it cuts an upper-case contraction ("'T",
// "'LL") into an apostrophe and letters, where this tokenizer keeps "'T" whole (see
// SplitPatternTest). With the BART merges no such piece merges further, so the ids agree on the
// whole corpus, upper-case contractions included.
TEST(BPEPeerTest, SameIdsAndOffsetsAsThePeerOnTheBartVocabulary) {
  testing_support::TempFolder dir;
  auto t = LoadBart(dir);
  if (!t) GTEST_SKIP() << "no BART vocabulary in the shared data folder";
  const auto cases = LoadPeerCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PeerCase& c = cases[i];
    auto e = t->Encode(c.text);
    ASSERT_TRUE(e.ok()) << c.text;
    EXPECT_EQ(t->Detokenize(e->IDs), c.text) << i;
    EXPECT_EQ(e->IDs, c.ids) << i << " " << c.text;
    EXPECT_EQ(e->Tokens, c.tokens) << i << " " << c.text;
    EXPECT_EQ(e->Offsets, c.offsets) << i << " " << c.text;
  }
}

TEST(BPEPeerTest, KnownIds) {
  testing_support::TempFolder dir;
  auto t = LoadBart(dir);
  if (!t) GTEST_SKIP() << "no BART vocabulary in the shared data folder";
  auto e = t->Encode("Hello world");
  ASSERT_TRUE(e.ok());
  EXPECT_THAT(e->IDs, ElementsAre(31414, 232));
  EXPECT_EQ(t->Detokenize(std::vector<std::int64_t>{0, 31414, 232, 50118, 2}), "<s>Hello world\n</s>");
}

}  // namespace
}  // namespace wendrill::bpetokenizer
