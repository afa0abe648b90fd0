// CSS selectors over HTML trees, limited to what the result pages need: type selectors ("a", "*"),
// id ("#links") and class (".result") selectors, compound selectors ("#links.results", "div.nav")
// and the descendant combinator (whitespace).
//
// Matching works down the tree: a walk carries, for each element, how many of the selector's
// leading compounds the elements above it match in order, so that every element is tested against
// at most one compound and no element climbs its ancestors. A search below an element climbs that
// element's ancestors once.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "skelvane/helpers/html.h"

namespace skelvane::helpers {

class Selector {
 public:
  // Fails on anything outside the supported forms, naming the selector.
  static common::Result<Selector> Parse(std::string_view text);

  // True when `element` matches; ancestors are looked up through the whole tree (each at most
  // once).
  bool Matches(const GumboNode* element, WorkCount* work = nullptr) const;

  // The matching elements below `node` (not `node` itself), in document order: one climb over the
  // ancestors of `node`, one walk of the tree below it.
  std::vector<const GumboNode*> FindAll(const GumboNode* node, WorkCount* work = nullptr) const;

  // For each of `scopes` (distinct elements below `root`), what FindAll gives below it, in one walk
  // of the tree below `root` however many scopes there are. Each match below nested scopes is
  // listed for every one of them.
  std::vector<std::vector<const GumboNode*>> FindAllBelowEach(
      const GumboNode* root, const std::vector<const GumboNode*>& scopes,
      WorkCount* work = nullptr) const;

 private:
  struct Compound {
    std::string type;  // lower case; empty or "*" for any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
  };
  bool MatchesCompound(const GumboNode* element, const Compound& compound, WorkCount* work) const;
  // How many leading compounds, in order, `node` and the elements above it match (at most all
  // but the last).
  std::size_t ProgressAt(const GumboNode* node, WorkCount* work) const;
  // The progress below `element` from the progress above it; `matches` tells whether `element`
  // itself matches the selector.
  std::size_t Advance(const GumboNode* element, std::size_t above, bool& matches,
                      WorkCount* work) const;

  std::vector<Compound> parts_;  // left to right, joined by descendant combinators
};

// A selector known to be valid: stops the program when `text` does not parse.
Selector MustSelector(std::string_view text);

}  // namespace skelvane::helpers
