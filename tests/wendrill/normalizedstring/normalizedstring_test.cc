/*
 * Tests byte alignments, slicing, splitting and range transforms of NormalizedString, and how
 * RegexSplitPattern covers text with alternating matched and unmatched captures. The second
 * namespace runs PreTokenizedString through split, tokenize and IntoEncoding, including the order
 * those calls need and what is kept when a callback fails.
 */
#include "wendrill/normalizedstring/normalizedstring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrill/pretokenizedstring/pretokenizedstring.h"
#include "wendrill/splitpattern/splitpattern.h"

namespace wendrill::normalizedstring {
namespace {

using ::testing::ElementsAre;
using splitpattern::Capture;
using splitpattern::RegexSplitPattern;

// One or more letters; the matches act as the delimiters in the split tests below.
RegexSplitPattern Letters() {
  auto p = RegexSplitPattern::New("\\p{L}+");
  EXPECT_TRUE(p.ok());
  return *std::move(p);
}

TEST(NormalizedStringTest, FromStringAlignsEveryByteToItsCharacter) {
  auto n = NormalizedString::FromString("aé");
  // "a" is one byte aligned to {0, 1}; "é" is two UTF-8 bytes, and both point at the whole
  // character {1, 3}.
  EXPECT_THAT(n.Alignments(), ElementsAre(AlignmentRange{0, 1}, AlignmentRange{1, 3}, AlignmentRange{1, 3}));
  // An invalid byte is a character of one byte: a lone continuation byte, a truncated sequence,
  // an encoded surrogate.
  auto bad = NormalizedString::FromString("\x80" "a\xe2\x82" "b\xed\xa0\x80");
  // The input is 1 + 1 + 2 + 1 + 3 = 8 bytes, and each invalid byte is its own character, so the
  // alignments step one byte at a time.
  EXPECT_THAT(bad.Alignments(),
              ElementsAre(AlignmentRange{0, 1}, AlignmentRange{1, 2}, AlignmentRange{2, 3},
                          AlignmentRange{3, 4}, AlignmentRange{4, 5}, AlignmentRange{5, 6},
                          AlignmentRange{6, 7}, AlignmentRange{7, 8}));
  EXPECT_EQ(bad.OriginalOffsets(), (strutils::ByteOffsets{0, 8}));
}

TEST(SplitPatternTest, FindMatchesCoversTheTextInOrder) {
  auto p = Letters();
  // Captures alternate matched (true) and unmatched (false) and leave no holes: letters 0..2, ", "
  // 2..4, letters 4..6.
  EXPECT_THAT(*p.FindMatches("ab, cd"),
              ElementsAre(Capture{{0, 2}, true}, Capture{{2, 4}, false}, Capture{{4, 6}, true}));
  // Even empty text gives one empty unmatched capture.
  EXPECT_THAT(*p.FindMatches(""), ElementsAre(Capture{{0, 0}, false}));
  EXPECT_THAT(*p.FindMatches(", "), ElementsAre(Capture{{0, 2}, false}));
  // A pattern that can match the empty text does not loop: empty matches are skipped.
  auto maybe = RegexSplitPattern::New("x*");
  ASSERT_TRUE(maybe.ok());
  // In "axxé", "a" is 0..1, "xx" is 1..3 and the two bytes of "é" are 3..5; the empty x* matches
  // at 0 and 3 add nothing.
  EXPECT_THAT(*maybe->FindMatches("axxé"),
              ElementsAre(Capture{{0, 1}, false}, Capture{{1, 3}, true}, Capture{{3, 5}, false}));
  EXPECT_FALSE(RegexSplitPattern::New("(unclosed").ok());
}

std::vector<std::string> Texts(const std::vector<NormalizedString>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.Get());
  return out;
}

TEST(NormalizedStringTest, SplitByEachDelimiterBehaviour) {
  auto n = NormalizedString::FromString("ab, cd");
  auto p = Letters();
  struct Case {
    SplitDelimiterBehavior behavior;
    std::vector<std::string> pieces;
  };
  // The letter runs are the delimiters. Removed keeps only the gap, previous glues "cd" onto ", ",
  // next glues "ab" onto ", ", and contiguous matches isolated because the runs do not touch.
  const std::vector<Case> cases = {
      {kRemoved, {", "}},
      {kIsolated, {"ab", ", ", "cd"}},
      {kMergedWithPrevious, {"ab", ", cd"}},
      {kMergedWithNext, {"ab, ", "cd"}},
      {kContiguous, {"ab", ", ", "cd"}},
  };
  for (const Case& c : cases) {
    auto pieces = n.Split(p, c.behavior);
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(Texts(*pieces), c.pieces) << int{c.behavior};
  }
  // OriginalShift is a piece's start in the input: ", " starts at 2 and "cd" at 4. The piece's own
  // alignments restart at 0.
  auto isolated = *n.Split(p, kIsolated);
  EXPECT_EQ(isolated[1].OriginalShift(), 2);
  EXPECT_EQ(isolated[2].OriginalShift(), 4);
  EXPECT_EQ(isolated[2].GetOriginal(), "cd");
  EXPECT_THAT(isolated[2].Alignments(), ElementsAre(AlignmentRange{0, 1}, AlignmentRange{1, 2}));

  // Touching matches: contiguous joins them, isolated keeps them apart.
  auto single = RegexSplitPattern::New("\\p{L}");
  ASSERT_TRUE(single.ok());
  auto m = NormalizedString::FromString("ab, c");
  // Single letters make "a" and "b" touching matches. Contiguous joins them, isolated keeps them
  // apart, and merged-with-next glues only "b" onto the ", " after it.
  EXPECT_THAT(Texts(*m.Split(*single, kContiguous)), ElementsAre("ab", ", ", "c"));
  EXPECT_THAT(Texts(*m.Split(*single, kIsolated)), ElementsAre("a", "b", ", ", "c"));
  EXPECT_THAT(Texts(*m.Split(*single, kMergedWithNext)), ElementsAre("a", "b, ", "c"));

  // A behaviour outside the five constants aborts, and the message names the value.
  EXPECT_DEATH((void)n.Split(p, 5), "unexpected SplitDelimiterBehavior: 5");
}

TEST(NormalizedStringTest, SliceRequiresCharacterBoundaries) {
  // The bytes are a at 0, é at 1..3, a stray 0x80 at 3 and b at 4, 5 in all.
  auto n = NormalizedString::FromString("aé\x80" "b");
  // 2..4 ends inside "é", 0..9 runs past byte 5, and 3..1 is reversed.
  EXPECT_FALSE(n.Slice({2, 4}).has_value());  // ends inside "é"
  EXPECT_FALSE(n.Slice({0, 9}).has_value());
  EXPECT_FALSE(n.Slice({3, 1}).has_value());
  auto stray = n.Slice({3, 4});  // the stray continuation byte is a character of its own
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(stray->Get(), "\x80");
  EXPECT_EQ(stray->OriginalShift(), 3);
  // An empty range on a boundary is an empty slice, not a missing one.
  auto empty = n.Slice({1, 1});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());
  // A bad range from a split is an error value.
  std::vector<Capture> captures = {{{0, 2}, false}, {{2, 5}, true}};
  // Capture 2..5 starts inside "é", so the split fails with an error value instead of aborting.
  auto bad = n.SplitCaptures(captures, kIsolated);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "NormalizedString bad split");
}

TEST(NormalizedStringTest, TransformRangeKeepsAlignments) {
  auto n = NormalizedString::FromString("aéb");
  // "e" with change 0 replaces "é"; U+0301 with change 1 is inserted after it.
  const RuneChange changes[] = {{U'e', 0}, {U'\u0301', 1}};
  n.TransformRange({1, 3}, changes);
  EXPECT_EQ(n.Get(), "ae\u0301b");
  // The result is a, e, then two bytes of U+0301, then b. Both the replacement and the insertion
  // take "é"'s original range {1, 3}.
  EXPECT_THAT(n.Alignments(),
              ElementsAre(AlignmentRange{0, 1}, AlignmentRange{1, 3}, AlignmentRange{1, 3},
                          AlignmentRange{1, 3}, AlignmentRange{3, 4}));
  // Normalized 0..4 covers a, e and the first byte of U+0301, which together span original 0..3.
  // An empty range stays empty, and a reversed one has no mapping.
  EXPECT_EQ(n.CoerceRangeToOriginal({0, 4}), (AlignmentRange{0, 3}));
  EXPECT_EQ(n.CoerceRangeToOriginal({2, 2}), (AlignmentRange{2, 2}));
  EXPECT_EQ(n.CoerceRangeToOriginal({3, 2}), std::nullopt);
  // Normalized 1..4 (e plus U+0301) maps back to original 1..3, which is "é".
  EXPECT_EQ(n.GetOriginalRange({1, 4}), "é");
  EXPECT_EQ(n.GetRange({1, 2}), "e");

  // An insertion at the very start takes {0, 0}.
  auto s = NormalizedString::FromString("x");
  // ">" with change 1 is inserted before "y", which replaces "x". An insertion before the first
  // character has no predecessor and gets {0, 0}.
  const RuneChange at_start[] = {{U'>', 1}, {U'y', 0}};
  s.TransformRange({0, 1}, at_start);
  EXPECT_EQ(s.Get(), ">y");
  EXPECT_THAT(s.Alignments(), ElementsAre(AlignmentRange{0, 0}, AlignmentRange{0, 1}));

  auto t = NormalizedString::FromString("ab");
  const RuneChange too_many[] = {{U'x', 0}, {U'y', 0}};
  // Two changes of 0 need two characters, but the range holds only "a".
  EXPECT_DEATH(t.TransformRange({0, 1}, too_many), "more replacements than characters");
}

}  // namespace
}  // namespace wendrill::normalizedstring

namespace wendrill::pretokenizedstring {
namespace {

using ::testing::ElementsAre;
using normalizedstring::NormalizedString;

TEST(PreTokenizedStringTest, SplitsTokenizesAndMapsOffsetsToTheInput) {
  auto letters = *splitpattern::RegexSplitPattern::New("\\p{L}+");
  // The split index is ignored. Every split becomes isolated letter runs and gaps, none tokenized
  // yet.
  auto split_fn = [&](std::size_t, const NormalizedString& n) -> common::Result<std::vector<Split>> {
    ASSIGN_OR_RETURN(auto pieces, n.Split(letters, normalizedstring::kIsolated));
    std::vector<Split> out;
    for (auto& p : pieces) out.push_back({std::move(p), std::nullopt});
    return out;
  };
  // Emits one token with id 7 over the whole piece. Its offsets are relative to the piece, and
  // IntoEncoding maps them back to the input.
  auto whole = [](const NormalizedString& n) -> common::Result<std::vector<models::Token>> {
    return std::vector<models::Token>{{7, n.Get(), {0, static_cast<std::ptrdiff_t>(n.Len())}}};
  };

  auto p = PreTokenizedString::FromString("ab, cd");
  // IntoEncoding needs Tokenize to have run on every split first.
  EXPECT_EQ(p.IntoEncoding(0, 0).error().message(),
            "splits have not been tokenized, call `PreTokenizedString.Tokenize` first");
  ASSERT_TRUE(p.Split(split_fn).ok());
  ASSERT_TRUE(p.Tokenize(whole).ok());
  // Each split counts as one word, hence 0, 1, 2, and the second argument becomes every type id.
  auto e = p.IntoEncoding(-1, 3);
  ASSERT_TRUE(e.ok());
  EXPECT_THAT(e->Tokens, ElementsAre("ab", ", ", "cd"));
  EXPECT_THAT(e->Offsets, ElementsAre(strutils::ByteOffsets{0, 2}, strutils::ByteOffsets{2, 4},
                                      strutils::ByteOffsets{4, 6}));
  EXPECT_THAT(e->Words, ElementsAre(0, 1, 2));
  EXPECT_THAT(e->TypeIDs, ElementsAre(3, 3, 3));

  // Splitting empty text leaves no splits, and the encoding is empty.
  auto empty = PreTokenizedString::FromString("");
  ASSERT_TRUE(empty.Split(split_fn).ok());
  EXPECT_TRUE(empty.Splits().empty());
  auto none = empty.IntoEncoding(0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->IsEmpty());

  // An error of the split function leaves the splits as they were; one of the tokenize function
  // keeps the tokens found before it.
  auto q = PreTokenizedString::FromString("ab, cd");
  ASSERT_TRUE(q.Split(split_fn).ok());
  // It fails on the second split; the earlier splits stay as they were.
  auto failing_split = [](std::size_t i, const NormalizedString&) -> common::Result<std::vector<Split>> {
    if (i == 1) return common::Error("boom");
    return std::vector<Split>{};
  };
  auto failed = q.Split(failing_split);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(q.Splits().size(), 3u);
  int calls = 0;
  // It fails on the second call, so split 0 keeps its (empty) tokens and split 1 gets none.
  auto failing_tokenize = [&](const NormalizedString&) -> common::Result<std::vector<models::Token>> {
    if (++calls == 2) return common::Error("tokenize failed");
    return std::vector<models::Token>{};
  };
  EXPECT_FALSE(q.Tokenize(failing_tokenize).ok());
  EXPECT_TRUE(q.Splits()[0].Tokens.has_value());
  EXPECT_FALSE(q.Splits()[1].Tokens.has_value());
}

}  // namespace
}  // namespace wendrill::pretokenizedstring
