// The token that a tokenization model makes from one piece of text.
#pragma once

#include <cstdint>
#include <string>

#include "wendrill/strutils/strutils.h"

namespace wendrill::models {

// A token: its id, its text, and its byte offsets into the piece it was found in.
struct Token {
  std::int64_t ID = 0;
  std::string Value;
  strutils::ByteOffsets Offsets;

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace wendrill::models
