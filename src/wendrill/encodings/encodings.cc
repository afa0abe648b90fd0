/*
 * Fills an encoding's parallel lists one token at a time; each Append pushes onto all seven lists,
 * so entry i stays token i.
 */
#include "wendrill/encodings/encodings.h"

#include <utility>

namespace wendrill::encodings {

void Encoding::Reserve(std::size_t n) {
  IDs.reserve(n);
  TypeIDs.reserve(n);
  Tokens.reserve(n);
  Words.reserve(n);
  Offsets.reserve(n);
  SpecialTokensMask.reserve(n);
  AttentionMask.reserve(n);
}

void Encoding::Append(EncodableToken t) {
  IDs.push_back(t.ID);
  TypeIDs.push_back(t.TypeID);
  Tokens.push_back(std::move(t.Token));
  Words.push_back(t.WordIndex);
  Offsets.push_back(t.Offsets);
  // Tokens appended here are never special and always attended.
  SpecialTokensMask.push_back(0);
  AttentionMask.push_back(1);
}

Encoding EncodingFromEncodableTokens(std::vector<EncodableToken> tokens) {
  Encoding e;
  e.Reserve(tokens.size());
  for (auto& t : tokens) e.Append(std::move(t));
  return e;
}

}  // namespace wendrill::encodings
