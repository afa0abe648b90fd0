/*
 * Classifies and transforms UTF-8 text for the segmenter. ASCII bytes are tested directly, and
 * other characters are decoded with DecodeRune and classified by their utf8proc general category.
 * TrimSpace and ToLower walk the text forward with DecodeRune, and TrimSpace also walks backward
 * with DecodeLastRune.
 */
#include "sentences/text.h"

#include <utf8proc.h>

namespace sentences {

namespace {

// A continuation byte has the top bits 10, so it lies in 0x80–0xBF.
inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeLastRune(std::string_view s) {
  const std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1, true};
  // Look back at most three bytes for the start of a sequence.
  std::size_t start = end - 1;
  // A sequence has at most four bytes, so the search stops three bytes back. For "é" (C3 A9), end
  // is 2 and lim is 0, so start moves from 1 to 0 and the decode gives width 2.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune r = DecodeRune(s, start);
  // The sequence found does not end at the end (truncated, or a stray continuation), so only the
  // last byte is taken, as invalid.
  if (start + r.width != end) return {kReplacementChar, 1, false};
  return r;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  // U+0085 has category Cc, so the Z categories below would miss it.
  if (r == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LU;
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LL;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  // Plain ASCII on both ends is the common case.
  while (begin < end && static_cast<unsigned char>(s[begin]) < 0x80) {
    if (!IsSpace(static_cast<unsigned char>(s[begin]))) break;
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (!IsSpace(static_cast<unsigned char>(s[end - 1]))) break;
    --end;
  }
  while (begin < end) {
    const DecodedRune r = DecodeRune(s, begin);
    if (!IsSpace(r.rune)) break;
    begin += r.width;
  }
  while (end > begin) {
    // An invalid last byte has width 1, so end always moves back.
    const DecodedRune r = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(r.rune)) break;
    end -= r.width;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      // A failed decode has width 1, so exactly one byte is copied.
      out.push_back(s[i]);  // an invalid byte stays as it is
    } else {
      common::AppendUTF8(
          static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))), out);
    }
    i += r.width;
  }
  return out;
}

}  // namespace sentences
