/*
 * Keeps a normalized copy of a text beside its original, with one AlignmentRange per normalized
 * byte, and keeps that table in step through every edit and cut. FromString starts with identical
 * texts. TransformRange rewrites characters in place and carries alignments onto the new bytes.
 * Slice cuts a piece whose alignments are rebased onto its own original, with a shift recording
 * where that original lies in the whole input. Split finds a pattern's stretches, PlanSplit turns
 * them into pieces under a delimiter behaviour, and SplitCaptures slices each kept piece.
 */
#include "wendrill/normalizedstring/normalizedstring.h"

#include <algorithm>
#include <string>

#include "common/fatal.h"
#include "common/utf8.h"

namespace wendrill::normalizedstring {

using common::AppendUTF8;
using common::DecodeRune;

NormalizedString NormalizedString::FromString(std::string_view text) {
  NormalizedString n;
  n.original_.assign(text);
  n.normalized_.assign(text);
  n.alignments_.resize(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t w = DecodeRune(text, i).width;
    const AlignmentRange a{static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(i + w)};
    // Every byte of a character gets that character's whole range, so a range starting or ending
    // mid-character still maps to whole original characters; e.g. "hé" gives {0,1}, {1,3}, {1,3}.
    for (std::size_t k = 0; k < w; ++k) n.alignments_[i + k] = a;
    i += w;
  }
  return n;
}

bool NormalizedString::IsCharBoundary(std::ptrdiff_t pos) const {
  const auto len = static_cast<std::ptrdiff_t>(normalized_.size());
  if (pos == 0 || pos == len) return true;
  if (pos < 0 || pos > len) return false;
  // A byte not of the form 10xxxxxx starts a character, whether it is ASCII or a lead byte, valid
  // or not.
  if ((static_cast<unsigned char>(normalized_[pos]) & 0xC0) != 0x80) return true;
  // A continuation byte starts a character only when no valid sequence before it covers it.
  for (std::ptrdiff_t back = 1; back <= 3 && pos - back >= 0; ++back) {
    const unsigned char b = static_cast<unsigned char>(normalized_[pos - back]);
    if ((b & 0xC0) == 0x80) continue;
    auto r = DecodeRune(normalized_, static_cast<std::size_t>(pos - back));
    // The walk stops at the nearest non-continuation byte; if that byte decodes as a valid
    // sequence longer than the distance back, pos lies inside it. E.g. in C3 A9 at pos 1, back 1
    // finds C3 with width 2 > 1, so the result is false.
    return !(r.valid && static_cast<std::ptrdiff_t>(r.width) > back);
  }
  // No lead byte lies within three bytes before pos, or the text starts first, so no sequence can
  // reach pos and it counts as a character of its own.
  return true;
}

std::optional<AlignmentRange> NormalizedString::CoerceRangeToOriginal(NormalizedRange r) const {
  // An empty range maps to itself unchecked, since it has no byte whose alignment could be read.
  if (r.start == r.end) return AlignmentRange{r.start, r.end};
  if (r.end < r.start || r.start < 0 || r.end > static_cast<std::ptrdiff_t>(alignments_.size())) {
    return std::nullopt;
  }
  // The original span runs from the first byte's alignment start to the last byte's alignment end;
  // e.g. normalized [1,3) of "hé" gives {1,3}.
  return AlignmentRange{alignments_[r.start].start, alignments_[r.end - 1].end};
}

std::optional<std::string_view> NormalizedString::GetRange(NormalizedRange r) const {
  if (r.start < 0 || r.end < r.start || r.end > static_cast<std::ptrdiff_t>(normalized_.size())) {
    return std::nullopt;
  }
  return std::string_view(normalized_).substr(r.start, r.end - r.start);
}

std::optional<std::string_view> NormalizedString::GetOriginalRange(NormalizedRange r) const {
  auto o = CoerceRangeToOriginal(r);
  if (!o || o->start < 0 || o->end < o->start ||
      o->end > static_cast<std::ptrdiff_t>(original_.size())) {
    return std::nullopt;
  }
  return std::string_view(original_).substr(o->start, o->end - o->start);
}

std::optional<NormalizedString> NormalizedString::Slice(NormalizedRange r) const {
  // IsCharBoundary is false for positions outside 0..Len(), so this check also rejects
  // out-of-range ends.
  if (r.end < r.start || !IsCharBoundary(r.start) || !IsCharBoundary(r.end)) return std::nullopt;
  auto o = CoerceRangeToOriginal(r);
  if (!o || o->start < 0 || o->end < o->start ||
      o->end > static_cast<std::ptrdiff_t>(original_.size())) {
    return std::nullopt;
  }
  NormalizedString n;
  // Alignments are rebased onto the cut original, so the piece's own CoerceRangeToOriginal indexes
  // its own original_; e.g. when the piece's original starts at byte 5, {5,7} becomes {0,2}.
  n.original_.assign(original_, o->start, o->end - o->start);
  n.normalized_.assign(normalized_, r.start, r.end - r.start);
  n.alignments_.reserve(r.end - r.start);
  for (std::ptrdiff_t i = r.start; i < r.end; ++i) {
    n.alignments_.push_back({alignments_[i].start - o->start, alignments_[i].end - o->start});
  }
  // Shifts add up across nested slices, so OriginalOffsets of any piece points into the text given
  // to the first FromString.
  n.original_shift_ = original_shift_ + o->start;
  return n;
}

void NormalizedString::TransformRange(NormalizedRange r, std::span<const RuneChange> changes) {
  if (r.end < r.start || !IsCharBoundary(r.start) || !IsCharBoundary(r.end)) {
    common::Panic("NormalizedString: TransformRange over a range off character boundaries");
  }
  std::string text;
  std::vector<AlignmentRange> aligns;
  text.reserve(static_cast<std::size_t>(r.end - r.start) + changes.size());
  aligns.reserve(text.capacity());
  std::ptrdiff_t o = r.start;
  for (const RuneChange& c : changes) {
    AlignmentRange a;
    // Change 0 consumes the old character at o and takes the alignment of its first byte, which is
    // the whole character's range.
    if (c.Change == 0) {
      if (o >= r.end) common::Panic("NormalizedString: TransformRange has more replacements than characters");
      a = alignments_[o];
      o += DecodeRune(normalized_, static_cast<std::size_t>(o)).width;
    } else {
      // Any other Change value inserts: the new character borrows the alignment of the byte just
      // before o, which is the last consumed character or the byte before the range.
      a = o > 0 ? alignments_[o - 1] : AlignmentRange{0, 0};
    }
    const std::size_t before = text.size();
    AppendUTF8(c.Rune, text);
    // Each UTF-8 byte of the new rune gets the same alignment, keeping one entry per normalized
    // byte.
    aligns.insert(aligns.end(), text.size() - before, a);
  }
  // The whole range is replaced, so old characters not consumed by kind-0 changes vanish with it.
  // E.g. replacing é (aligned {1,3} twice) by e leaves one byte aligned {1,3}.
  normalized_.replace(r.start, r.end - r.start, text);
  alignments_.erase(alignments_.begin() + r.start, alignments_.begin() + r.end);
  alignments_.insert(alignments_.begin() + r.start, aligns.begin(), aligns.end());
}

std::vector<SplitMatch> PlanSplit(std::span<const splitpattern::Capture> captures,
                                  SplitDelimiterBehavior behavior) {
  std::vector<SplitMatch> plan;
  plan.reserve(captures.size());
  switch (behavior) {
    case kRemoved:
      // kRemoved keeps every capture in the plan but marks the matched ones for removal.
      for (const auto& c : captures) plan.push_back({c.Offsets, c.IsMatch});
      break;
    case kIsolated:
      for (const auto& c : captures) plan.push_back({c.Offsets, false});
      break;
    case kMergedWithPrevious: {
      bool previous_match = false;
      for (const auto& c : captures) {
        // A match joins the piece before it only when that piece was unmatched; a match at the
        // start or after another match stands alone. E.g. [0,3) no, [3,4) yes, [4,6) no gives
        // [0,4), [4,6).
        if (c.IsMatch && !previous_match && !plan.empty()) {
          plan.back().Offsets.End = c.Offsets.End;
        } else {
          plan.push_back({c.Offsets, false});
        }
        previous_match = c.IsMatch;
      }
      break;
    }
    case kMergedWithNext: {
      bool previous_match = false;
      // This mirrors kMergedWithPrevious: walking from the end, a match extends the Start of the
      // unmatched piece after it, so the plan is built backwards and then reversed.
      for (auto it = captures.rbegin(); it != captures.rend(); ++it) {
        if (it->IsMatch && !previous_match && !plan.empty()) {
          plan.back().Offsets.Start = it->Offsets.Start;
        } else {
          plan.push_back({it->Offsets, false});
        }
        previous_match = it->IsMatch;
      }
      std::reverse(plan.begin(), plan.end());
      break;
    }
    case kContiguous: {
      // The optional is empty before the first capture, so the first capture always opens a piece;
      // later captures extend the last piece while their kind repeats.
      std::optional<bool> previous_match;
      for (const auto& c : captures) {
        if (previous_match && *previous_match == c.IsMatch && !plan.empty()) {
          plan.back().Offsets.End = c.Offsets.End;
        } else {
          plan.push_back({c.Offsets, false});
        }
        previous_match = c.IsMatch;
      }
      break;
    }
    default:
      common::Panic("unexpected SplitDelimiterBehavior: " + std::to_string(behavior));
  }
  return plan;
}

common::Result<std::vector<NormalizedString>> NormalizedString::SplitCaptures(
    std::span<const splitpattern::Capture> captures, SplitDelimiterBehavior behavior) const {
  std::vector<SplitMatch> plan = PlanSplit(captures, behavior);
  std::vector<NormalizedString> pieces;
  pieces.reserve(plan.size());
  for (const SplitMatch& m : plan) {
    // Removed pieces are skipped; any piece that fails to slice aborts the whole split with no
    // partial result.
    if (m.ShouldRemove) continue;
    auto piece = Slice({m.Offsets.Start, m.Offsets.End});
    if (!piece) return common::Error("NormalizedString bad split");
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

common::Result<std::vector<NormalizedString>> NormalizedString::Split(
    const splitpattern::SplitPattern& pattern, SplitDelimiterBehavior behavior) const {
  // Matching runs over the normalized text, so the captures carry the normalized offsets that
  // Slice expects.
  ASSIGN_OR_RETURN(auto captures, pattern.FindMatches(normalized_));
  return SplitCaptures(captures, behavior);
}

}  // namespace wendrill::normalizedstring
