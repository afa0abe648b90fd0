// Test helpers for token lists.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "draventa/pkg/tokenizers/tokenizers.h"

namespace draventa::tokenizers {

// Lets gtest print tokens as {"text", start, end}.
inline void PrintTo(const StringOffsetsPair& p, std::ostream* os) {
  *os << "{\"" << p.String << "\", " << p.Offsets.Start << ", " << p.Offsets.End << "}";
}

namespace tokentest {

struct Token {
  std::string text;
  std::int64_t start;
  std::int64_t end;
};

inline std::vector<StringOffsetsPair> Pairs(const std::vector<Token>& tokens) {
  std::vector<StringOffsetsPair> out;
  for (const Token& t : tokens) out.push_back({t.text, {t.start, t.end}});
  return out;
}

}  // namespace tokentest
}  // namespace draventa::tokenizers
