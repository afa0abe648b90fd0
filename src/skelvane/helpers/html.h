// Parsed HTML5 documents and the few queries the result pages need.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvane::helpers {

class ParseArena;

// An HTML5 document tree. Parsing follows the HTML5 rules, so any byte string gives a tree (a
// broken page gives a tree with fewer elements, never an error); the tree lives as long as this.
//
// The parser's work is bounded while it runs: its time grows with the number of tokens times the
// nesting depth, and its memory with the elements it makes, which misnested formatting elements
// can multiply. A page whose tree would nest deeper than kMaxDepth elements, or that would take
// more memory than MaxParseBytes of its size, is refused as soon as the parser gets there.
//
// The parser checks each attribute name of a tag against all the names before it (by their
// lengths), so a tag costs its number of names times their bytes. A page in which something reads
// as a tag of more than kMaxAttributes names is refused before it is parsed; this reads a tag from
// every "<" that could open one (also inside scripts, comments and quoted values, which the parser
// may not read as tags), so that no tag the parser reads escapes the count.
class Document {
 public:
  // Pages whose elements would nest deeper than this are refused.
  static constexpr std::size_t kMaxDepth = 1000;
  // Pages in which a tag, or text that reads as one, has more attribute names than this are
  // refused.
  static constexpr std::size_t kMaxAttributes = 1000;
  // The most memory the parser may hold for a page of `size` bytes.
  static constexpr std::size_t MaxParseBytes(std::size_t size) { return (std::size_t{16} << 20) + 32 * size; }

  static common::Result<Document> Parse(std::string source);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node: the root of the tree, above the <html> element.
  const GumboNode* root() const { return output_->document; }

 private:
  Document(std::unique_ptr<std::string> source, std::unique_ptr<ParseArena> arena,
           GumboOutput* output);

  // The tree points into the source text and lives in the arena's blocks, so all three move
  // together.
  std::unique_ptr<std::string> source_;
  std::unique_ptr<ParseArena> arena_;
  GumboOutput* output_ = nullptr;
};

// True for element nodes (including <template>).
bool IsElement(const GumboNode* node);

// The children of an element or of the document node (empty for any other node).
const GumboVector* Children(const GumboNode* node);

// The lower-case tag name of an element.
std::string TagName(const GumboNode* element);

// The work of reading a parsed tree, counted where a caller asks for it: nodes stepped on by walks
// and climbs, and attributes compared by name. The tests and the fuzz target hold it against the
// bound of the page reader.
struct WorkCount {
  std::uint64_t nodes = 0;
  std::uint64_t attributes = 0;
};

// The most elements on one chain from `root` down (below the document node, the <html> element
// counts 1).
std::size_t NestingDepth(const GumboNode* root);

// The nodes of the tree below `root` (itself included) and the attributes of its elements: the
// measure of a tree that work is held against.
WorkCount TreeSize(const GumboNode* root);

// The value of the attribute `name` (lower case) of an element, or nothing when it has none.
std::optional<std::string_view> Attribute(const GumboNode* element, std::string_view name,
                                          WorkCount* work = nullptr);

// Every text below `node`, concatenated in document order, with nothing added or trimmed.
std::string Text(const GumboNode* node, WorkCount* work = nullptr);

}  // namespace skelvane::helpers
