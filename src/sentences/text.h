// UTF-8 helpers of the sentence segmenter. Every helper accepts any bytes: a byte that does not
// start a valid UTF-8 sequence is one character of width one, read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sentences {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;
};

// Decodes the character that starts at byte `i` of `s` (i < s.size()). Over-long forms, surrogates
// and values past U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s, std::size_t i);

// Decodes the last character of a non-empty `s`: the valid sequence that ends exactly at the end,
// else the last byte alone as an invalid character.
DecodedRune DecodeLastRune(std::string_view s);

// Unicode white space (the White_Space property).
bool IsSpace(char32_t r);

// Unicode general categories Lu and Ll.
bool IsUpper(char32_t r);
bool IsLower(char32_t r);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Unicode simple lower-casing, character by character; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Appends the UTF-8 form of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace sentences
