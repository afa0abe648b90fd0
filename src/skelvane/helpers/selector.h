// CSS selectors over HTML trees, limited to what the result pages need: type selectors ("a", "*"),
// id ("#links") and class (".result") selectors, compound selectors ("#links.results", "div.nav")
// and the descendant combinator (whitespace).
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvane::helpers {

class Selector {
 public:
  // Fails on anything outside the supported forms, naming the selector.
  static common::Result<Selector> Parse(std::string_view text);

  // True when `element` matches; ancestors are looked up through the whole tree.
  bool Matches(const GumboNode* element) const;

  // The matching elements below `node` (not `node` itself), in document order.
  std::vector<const GumboNode*> FindAll(const GumboNode* node) const;

 private:
  struct Compound {
    std::string type;  // lower case; empty or "*" for any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
  };
  bool MatchesCompound(const GumboNode* element, const Compound& compound) const;
  bool MatchesFrom(const GumboNode* element, std::size_t last) const;

  std::vector<Compound> parts_;  // left to right, joined by descendant combinators
};

// A selector known to be valid: stops the program when `text` does not parse.
Selector MustSelector(std::string_view text);

}  // namespace skelvane::helpers
