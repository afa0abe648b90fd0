/*
 * Copies each token's text, in order, leaving the offsets out.
 */
#include "draventa/pkg/tokenizers/tokenizers.h"

namespace draventa::tokenizers {

std::vector<std::string> GetStrings(const std::vector<StringOffsetsPair>& tokens) {
  std::vector<std::string> strings;
  strings.reserve(tokens.size());
  for (const StringOffsetsPair& token : tokens) strings.push_back(token.String);
  return strings;
}

}  // namespace draventa::tokenizers
