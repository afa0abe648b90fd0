// Token records shared by the tokenizers that report where each token lies in their input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace draventa::tokenizers {

// Where a token lies in the tokenizer's input: [Start, End). The unit is the producer's: the base
// and word-piece tokenizers count characters (code points, an invalid UTF-8 byte counting as one).
struct OffsetsType {
  std::int64_t Start = 0;
  std::int64_t End = 0;

  friend bool operator==(const OffsetsType&, const OffsetsType&) = default;
};

// A token's text with its offsets.
struct StringOffsetsPair {
  std::string String;
  OffsetsType Offsets;

  friend bool operator==(const StringOffsetsPair&, const StringOffsetsPair&) = default;
};

// The texts of the tokens, in order.
std::vector<std::string> GetStrings(const std::vector<StringOffsetsPair>& tokens);

}  // namespace draventa::tokenizers
