// UTF-8 decoding as every package counts characters: each invalid byte is one character, read as
// U+FFFD (a truncated, overlong or surrogate sequence yields one replacement per byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;        // the code point, or U+FFFD for an invalid byte
  std::uint32_t width;  // bytes taken: 1 to 4; 1 for an invalid byte
  bool valid;           // false for an invalid byte
};

// Decodes the character that begins at byte `i` (< text.size()) of `text`.
inline DecodedRune DecodeRune(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  if (b0 < 0xC2) return kInvalid;
  if (b0 < 0xE0) {
    if (!in(1, 0x80, 0xBF)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!in(1, lo, hi) || !in(2, 0x80, 0xBF)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
            true};
  }
  if (b0 < 0xF5) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!in(1, lo, hi) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  return kInvalid;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when `s` is empty or its first byte
// does not start one (a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a truncated sequence).
inline std::size_t ValidSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const DecodedRune r = DecodeRune(s, 0);
  return r.valid ? r.width : 0;
}

// Appends the UTF-8 form of `rune` to `out` (U+FFFD for a surrogate or a value above U+10FFFF).
inline void AppendUTF8(char32_t rune, std::string& out) {
  if (rune >= 0xD800 && (rune <= 0xDFFF || rune > 0x10FFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// True when every byte of `text` is ASCII.
inline bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Appends `text` to `out` with every invalid byte replaced by U+FFFD.
inline void AppendReplacingInvalid(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.width));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += r.width;
  }
}

}  // namespace common
