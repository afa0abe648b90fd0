// UTF-8 helpers of the sentence segmenter. Every helper accepts any bytes: a byte that does not
// start a valid UTF-8 sequence is one character of width one, read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace sentences {

// The segmenter reads characters as every package does: over-long forms, surrogates and values
// past U+10FFFF are invalid.
using common::DecodedRune;
using common::DecodeRune;
using common::kReplacementChar;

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

}  // namespace sentences
