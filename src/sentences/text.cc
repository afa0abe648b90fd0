#include "sentences/text.h"

#include <utf8proc.h>

namespace sentences {

namespace {

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune invalid{kReplacementChar, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return invalid;
  if (b0 < 0xE0) {
    if (n < 2 || !IsContinuation(p[1])) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  // The second byte's range depends on the first (no over-long forms, no surrogates, nothing past
  // U+10FFFF); later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return invalid;
  if (b0 < 0xF0) {
    if (n < 3 || !IsContinuation(p[2])) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !IsContinuation(p[2]) || !IsContinuation(p[3])) return invalid;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  const std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Look back at most three bytes for the start of a sequence.
  std::size_t start = end - 1;
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune r = DecodeRune(s, start);
  if (start + r.width != end) return {kReplacementChar, 1};
  return r;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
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
    const DecodedRune r = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(r.rune)) break;
    end -= r.width;
  }
  return s.substr(begin, end - begin);
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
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
    if (r.rune == kReplacementChar && r.width == 1) {
      out.push_back(s[i]);  // an invalid byte stays as it is
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    i += r.width;
  }
  return out;
}

}  // namespace sentences
