// The result of a tokenizer: parallel lists with one entry per token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wendrill/strutils/strutils.h"

namespace wendrill::encodings {

// One token of an encoding, with byte offsets into the tokenizer's input.
struct EncodableToken {
  std::int64_t ID = 0;
  std::string Token;
  strutils::ByteOffsets Offsets;
  std::int64_t WordIndex = 0;
  std::int64_t TypeID = 0;
};

// Entry i of every list belongs to token i; Overflowing is always empty here.
struct Encoding {
  std::vector<std::int64_t> IDs;
  std::vector<std::int64_t> TypeIDs;
  std::vector<std::string> Tokens;
  std::vector<std::int64_t> Words;
  std::vector<strutils::ByteOffsets> Offsets;
  std::vector<std::int64_t> SpecialTokensMask;
  std::vector<std::int64_t> AttentionMask;
  std::vector<Encoding> Overflowing;

  std::size_t Len() const { return IDs.size(); }
  bool IsEmpty() const { return IDs.empty(); }
  // Room for `n` tokens in every list.
  void Reserve(std::size_t n);
  // Appends one token (special-token mask 0, attention mask 1).
  void Append(EncodableToken token);
};

// An encoding of `tokens` in order.
Encoding EncodingFromEncodableTokens(std::vector<EncodableToken> tokens);

}  // namespace wendrill::encodings
