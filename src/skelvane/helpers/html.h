// Parsed HTML5 documents and the few queries the result pages need.
#pragma once

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvane::helpers {

// An HTML5 document tree. Parsing follows the HTML5 rules, so any byte string gives a tree (a
// broken page gives a tree with fewer elements, never an error); the tree lives as long as this.
class Document {
 public:
  // Pages whose elements would nest deeper than this are refused.
  static constexpr std::size_t kMaxDepth = 1000;

  static common::Result<Document> Parse(std::string source);

  // The document node: the root of the tree, above the <html> element.
  const GumboNode* root() const { return output_->document; }

 private:
  struct Free {
    void operator()(GumboOutput* output) const;
  };
  Document(std::unique_ptr<std::string> source, std::unique_ptr<GumboOutput, Free> output)
      : source_(std::move(source)), output_(std::move(output)) {}

  // The tree points into the source text, so both move together.
  std::unique_ptr<std::string> source_;
  std::unique_ptr<GumboOutput, Free> output_;
};

// An upper estimate of the nesting depth that parsing `page` gives (0 for plain text).
std::size_t EstimatedDepth(std::string_view page);

// True for element nodes (including <template>).
bool IsElement(const GumboNode* node);

// The children of an element or of the document node (empty for any other node).
const GumboVector* Children(const GumboNode* node);

// The lower-case tag name of an element.
std::string TagName(const GumboNode* element);

// The value of the attribute `name` (lower case) of an element, or nothing when it has none.
std::optional<std::string_view> Attribute(const GumboNode* element, std::string_view name);

// Every text below `node`, concatenated in document order, with nothing added or trimmed.
std::string Text(const GumboNode* node);

}  // namespace skelvane::helpers
