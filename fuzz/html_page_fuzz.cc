// Result pages: any bytes parse in bounded time and memory or are refused as too deep, too large
// or of too many attributes in a tag; a page that parses nests no deeper than the limit and has no
// element of more attributes than the limit; the page reader's work stays within its bound of the
// tree's size and its result links print as text that parses back to them; a selector (the
// input's first line) finds only elements it matches, each once, in document order, and finds
// below each of many elements in one walk what it finds below each alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skelvane/helpers/html.h"
#include "skelvane/helpers/selector.h"
#include "skelvane/helpers/url.h"
#include "skelvane/provider/provider.h"
#include "check.h"

namespace {

using skelvane::helpers::Children;

// The nesting depth of the elements (the document node at 0, so a text inside the deepest element
// lies one below it) and every element in document order.
std::size_t Walk(const GumboNode* root, std::vector<const GumboNode*>& elements) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == 0 && node != root && skelvane::helpers::IsElement(node)) {
      elements.push_back(node);
      deepest = std::max(deepest, stack.size() - 1);
    }
    const GumboVector* children = Children(node);
    if (next < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[next++]);
      stack.emplace_back(child, 0);
    } else {
      stack.pop_back();
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  common::Result<skelvane::helpers::Document> doc = skelvane::helpers::Document::Parse(page);
  if (!doc.ok()) return 0;
  std::vector<const GumboNode*> elements;
  const std::size_t depth = Walk(doc->root(), elements);
  FUZZ_CHECK(depth <= skelvane::helpers::Document::kMaxDepth);
  for (const GumboNode* e : elements) {
    FUZZ_CHECK(e->v.element.attributes.length <= skelvane::helpers::Document::kMaxAttributes);
  }

  skelvane::helpers::WorkCount work;
  common::Result<skelvane::provider::ResultPage> results =
      skelvane::provider::ReadResultPage(*doc, work);
  const skelvane::helpers::WorkCount tree = skelvane::helpers::TreeSize(doc->root());
  FUZZ_CHECK(work.nodes + work.attributes <=
             skelvane::provider::kReadWorkPerItem * (tree.nodes + tree.attributes));
  if (results.ok()) {
    for (const skelvane::provider::Result& r : results->results) {
      common::Result<skelvane::helpers::Url> back = skelvane::helpers::Url::Parse(r.Link.String());
      FUZZ_CHECK(back.ok() && back->String() == r.Link.String());
    }
  }

  const std::string_view first_line = std::string_view(page).substr(0, std::min<std::size_t>(page.find('\n'), 100));
  common::Result<skelvane::helpers::Selector> selector =
      skelvane::helpers::Selector::Parse(first_line);
  if (selector.ok()) {
    const std::vector<const GumboNode*> found = selector->FindAll(doc->root());
    // Document order is the order of `elements`; each found element appears there once, after
    // the previous one.
    std::size_t at = 0;
    for (const GumboNode* e : found) {
      FUZZ_CHECK(selector->Matches(e));
      while (at < elements.size() && elements[at] != e) {
        FUZZ_CHECK(!selector->Matches(elements[at]));
        ++at;
      }
      FUZZ_CHECK(at < elements.size());
      ++at;
    }
    for (; at < elements.size(); ++at) FUZZ_CHECK(!selector->Matches(elements[at]));

    // Below the first elements of the page (nested in one another or not) and the document node.
    std::vector<const GumboNode*> scopes(
        elements.begin(), elements.begin() + std::min<std::size_t>(elements.size(), 16));
    scopes.push_back(doc->root());
    const std::vector<std::vector<const GumboNode*>> each =
        selector->FindAllBelowEach(doc->root(), scopes);
    FUZZ_CHECK(each.size() == scopes.size());
    for (std::size_t i = 0; i < scopes.size(); ++i)
      FUZZ_CHECK(each[i] == selector->FindAll(scopes[i]));
  }
  return 0;
}
