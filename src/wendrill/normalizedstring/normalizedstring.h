// A text under transformation that remembers, for every byte of its current form, which bytes of
// the original text it came from, so that tokens found in the transformed text can be mapped back
// to the caller's input.
//
// Characters are read as UTF-8; a byte that is not part of a valid UTF-8 sequence counts as one
// character of one byte, so every alignment and every offset stays inside the original text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wendrill/splitpattern/splitpattern.h"
#include "wendrill/strutils/strutils.h"

namespace wendrill::normalizedstring {

// A byte range [start, end) of the original text.
struct AlignmentRange {
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;

  friend bool operator==(const AlignmentRange&, const AlignmentRange&) = default;
};

// A byte range [start, end) of the normalized text.
struct NormalizedRange {
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;
};

// One new character for TransformRange: Change 0 puts Rune in place of the next old character;
// Change 1 inserts Rune without taking an old character.
struct RuneChange {
  char32_t Rune = 0;
  int Change = 0;
};

// What becomes of the matched stretches when a string is split.
using SplitDelimiterBehavior = std::uint8_t;
// Unmatched stretches only; matched ones are dropped.
inline constexpr SplitDelimiterBehavior kRemoved = 0;
// Every stretch is a piece of its own.
inline constexpr SplitDelimiterBehavior kIsolated = 1;
// A matched stretch after an unmatched one joins the end of that piece.
inline constexpr SplitDelimiterBehavior kMergedWithPrevious = 2;
// A matched stretch before an unmatched one joins the start of that piece.
inline constexpr SplitDelimiterBehavior kMergedWithNext = 3;
// Neighbouring stretches of the same kind are joined.
inline constexpr SplitDelimiterBehavior kContiguous = 4;

// One planned piece of a split.
struct SplitMatch {
  strutils::ByteOffsets Offsets;
  bool ShouldRemove = false;

  friend bool operator==(const SplitMatch&, const SplitMatch&) = default;
};

// The plan of pieces for `captures` under `behavior`; stops the program with "unexpected
// SplitDelimiterBehavior: <value>" for a value above 4.
std::vector<SplitMatch> PlanSplit(std::span<const splitpattern::Capture> captures,
                                  SplitDelimiterBehavior behavior);

// Made per call and owned by one thread; copies are independent.
class NormalizedString {
 public:
  NormalizedString() = default;

  // Original and normalized text are `text`; each byte is aligned to its whole character.
  static NormalizedString FromString(std::string_view text);

  const std::string& Get() const { return normalized_; }
  const std::string& GetOriginal() const { return original_; }
  std::size_t Len() const { return normalized_.size(); }
  std::size_t OriginalLen() const { return original_.size(); }
  bool IsEmpty() const { return normalized_.empty(); }
  // (originalShift, originalShift + original length): where `original` lies in the whole input.
  strutils::ByteOffsets OriginalOffsets() const {
    return {original_shift_, original_shift_ + static_cast<std::ptrdiff_t>(original_.size())};
  }
  std::ptrdiff_t OriginalShift() const { return original_shift_; }
  // One entry per byte of the normalized text.
  const std::vector<AlignmentRange>& Alignments() const { return alignments_; }

  // The pieces of this string by the stretches of `pattern` and `behavior`. Fails with the
  // pattern's error, or with "NormalizedString bad split" when a piece cannot be cut.
  common::Result<std::vector<NormalizedString>> Split(const splitpattern::SplitPattern& pattern,
                                                      SplitDelimiterBehavior behavior) const;
  // The same over captures found already.
  common::Result<std::vector<NormalizedString>> SplitCaptures(
      std::span<const splitpattern::Capture> captures, SplitDelimiterBehavior behavior) const;

  // The piece over `range`, or nothing when an end does not lie on a character boundary or
  // outside the text.
  std::optional<NormalizedString> Slice(NormalizedRange range) const;

  // Replaces the characters of `range` by the runes of `changes` (see RuneChange); each new
  // character's bytes carry the alignment of the old character it replaces, or for an inserted
  // one the alignment of the byte before it ({0, 0} at the very start). The caller gives exactly
  // one change of kind 0 per old character; a range off character boundaries or more kind-0
  // changes than old characters stop the program.
  void TransformRange(NormalizedRange range, std::span<const RuneChange> changes);

  // The range of `original` (without originalShift) that `range` came from; nothing when
  // range.end < range.start or the range lies outside the text. An empty range is returned as it
  // is.
  std::optional<AlignmentRange> CoerceRangeToOriginal(NormalizedRange range) const;

  // The normalized text of `range`, and the original text it covers.
  std::optional<std::string_view> GetRange(NormalizedRange range) const;
  std::optional<std::string_view> GetOriginalRange(NormalizedRange range) const;

  // True when byte `pos` (0 to Len()) of the normalized text starts a character or ends the text.
  bool IsCharBoundary(std::ptrdiff_t pos) const;

 private:
  std::string original_;
  std::string normalized_;
  std::vector<AlignmentRange> alignments_;
  std::ptrdiff_t original_shift_ = 0;
};

}  // namespace wendrill::normalizedstring
