#include "skelvane/helpers/html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace skelvane::helpers {

namespace {

// Whether a block of a tree node's size holds an element node. The type is read as a plain number:
// a block of that size may be something else (a text buffer), whose bytes need not name a type.
bool HoldsElement(const void* block) {
  std::underlying_type_t<GumboNodeType> type;
  std::memcpy(&type, static_cast<const char*>(block) + offsetof(GumboNode, type), sizeof type);
  return type == GUMBO_NODE_ELEMENT || type == GUMBO_NODE_TEMPLATE;
}

}  // namespace

// The parser's memory: every block it asks for, linked so that a parse given up halfway can
// release them all, with a bound on the bytes held at once and on the nesting depth of the tree.
//
// The depth is measured on the tree the parser really builds: each block of the size of a tree
// node is remembered, and once the parser has given an element node its parent (before its next
// request for memory), the element's depth is its parent's plus one. A request that finds the
// tree too deep or the memory spent leaves the parser at once through `escape` (the parser is C
// code that holds nothing else); the arena then owns whatever the parser had built.
class ParseArena {
 public:
  enum class Failure { kNone, kTooDeep, kTooLarge };

  explicit ParseArena(std::size_t max_bytes) : max_bytes_(max_bytes) {
    head_.prev = head_.next = &head_;
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }

  GumboOptions Options() {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParseArena::Allocate;
    options.deallocator = &ParseArena::Deallocate;
    options.userdata = this;
    // The parser records every parse error with a copy of its stack of open elements, which costs
    // time and memory with the square of the depth; nothing here reads them.
    options.max_errors = 0;
    return options;
  }

  // Measures the elements made since the last request; false (with failure() set) when the tree
  // is too deep.
  bool CheckPending() {
    if (pending_count_ == 0) return true;
    for (void*& pending : pending_) {
      if (pending == nullptr) continue;
      if (!HoldsElement(pending)) {
        Drop(pending);
        continue;
      }
      const auto* node = static_cast<const GumboNode*>(pending);
      if (node->parent == nullptr) continue;  // not placed in the tree yet
      Drop(pending);
      if (Depth(node) > Document::kMaxDepth) {
        failure_ = Failure::kTooDeep;
        return false;
      }
    }
    return true;
  }

  Failure failure() const { return failure_; }
  std::jmp_buf escape;
  GumboOutput* output = nullptr;  // the parser's result, once it returns

 private:
  struct alignas(16) Block {
    Block* prev;
    Block* next;
    std::size_t size;
    std::uint32_t depth;  // of an element node, once known: elements from the root down to it
    std::uint32_t node;   // 1 for a block of a tree node's size
  };
  static Block* BlockOf(const void* payload) {
    return const_cast<Block*>(static_cast<const Block*>(payload) - 1);
  }

  // The number of elements from the document node down to `node` (itself included), counted
  // from the nearest ancestor whose depth is known; capped just past the limit.
  std::size_t Depth(const GumboNode* node) {
    std::size_t climbed = 0;
    std::size_t base = 0;
    const GumboNode* n = node;
    while (n != nullptr && climbed <= Document::kMaxDepth) {
      // The measured node is a node block; each parent above it must be one too.
      if (n != node && nodes_.find(n) == nodes_.end()) break;
      if (!HoldsElement(n)) break;
      if (const std::uint32_t d = BlockOf(n)->depth; d != 0) {
        base = d;
        break;
      }
      ++climbed;
      n = n->parent;
    }
    const std::size_t depth = base + climbed;
    BlockOf(node)->depth = static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX));
    return depth;
  }

  void Drop(void*& pending) {
    pending = nullptr;
    --pending_count_;
  }

  [[noreturn]] void Escape(Failure failure) {
    failure_ = failure;
    std::longjmp(escape, 1);
  }

  static void* Allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<ParseArena*>(userdata);
    if (!arena->CheckPending()) arena->Escape(Failure::kTooDeep);
    const std::size_t bytes = sizeof(Block) + size;
    if (size > arena->max_bytes_ || arena->held_ + bytes > arena->max_bytes_) {
      arena->Escape(Failure::kTooLarge);
    }
    auto* b = static_cast<Block*>(std::malloc(bytes));
    if (b == nullptr) arena->Escape(Failure::kTooLarge);
    b->size = bytes;
    b->depth = 0;
    b->node = size == sizeof(GumboNode) ? 1 : 0;
    b->next = arena->head_.next;
    b->prev = &arena->head_;
    b->next->prev = b;
    arena->head_.next = b;
    arena->held_ += bytes;
    void* payload = b + 1;
    if (b->node != 0) {
      // Zeroed, so that a block of the same size that is not a node never reads as one with a
      // parent; remembered, so that its depth is measured once it is in the tree.
      std::memset(payload, 0, size);
      bool remembered = false;
      try {
        arena->nodes_.insert(payload);
        remembered = true;
      } catch (...) {
      }
      if (!remembered) arena->Escape(Failure::kTooLarge);
      void*& slot = arena->pending_[arena->next_pending_++ % arena->pending_.size()];
      if (slot == nullptr) ++arena->pending_count_;
      slot = payload;
    }
    return payload;
  }

  static void Deallocate(void* userdata, void* payload) {
    if (payload == nullptr) return;
    auto* arena = static_cast<ParseArena*>(userdata);
    Block* b = BlockOf(payload);
    if (b->node != 0) {
      arena->nodes_.erase(payload);
      for (void*& pending : arena->pending_) {
        if (pending == payload) arena->Drop(pending);
      }
    }
    b->prev->next = b->next;
    b->next->prev = b->prev;
    arena->held_ -= b->size;
    std::free(b);
  }

  Block head_{};
  std::size_t held_ = 0;
  const std::size_t max_bytes_;
  std::unordered_set<const void*> nodes_;
  // Nodes made but not yet measured: a node gets its parent before the parser makes many more.
  std::array<void*, 8> pending_{};
  std::size_t next_pending_ = 0;
  std::size_t pending_count_ = 0;
  Failure failure_ = Failure::kNone;
};

Document::Document(std::unique_ptr<std::string> source, std::unique_ptr<ParseArena> arena,
                   GumboOutput* output)
    : source_(std::move(source)), arena_(std::move(arena)), output_(output) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// The arena releases the whole tree at once (the parser's own release walks it recursively).
Document::~Document() = default;

common::Result<Document> Document::Parse(std::string source) {
  auto text = std::make_unique<std::string>(std::move(source));
  auto arena = std::make_unique<ParseArena>(MaxParseBytes(text->size()));
  const GumboOptions options = arena->Options();
  // Nothing local changes between the jump's setting and its use: the result lands in the arena.
  if (setjmp(arena->escape) == 0) {
    arena->output = gumbo_parse_with_options(&options, text->data(), text->size());
    arena->CheckPending();
  }
  GumboOutput* const output = arena->output;
  switch (arena->failure()) {
    case ParseArena::Failure::kTooDeep:
      return common::Error("html: the page nests its elements too deeply");
    case ParseArena::Failure::kTooLarge:
      return common::Error("html: the page needs too much memory to parse");
    case ParseArena::Failure::kNone:
      break;
  }
  if (output == nullptr || output->document == nullptr) {
    return common::Error("html: the page could not be parsed");
  }
  return Document(std::move(text), std::move(arena), output);
}

bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

const GumboVector* Children(const GumboNode* node) {
  static const GumboVector kNone = {nullptr, 0, 0};
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (IsElement(node)) return &node->v.element.children;
  return &kNone;
}

std::string TagName(const GumboNode* element) {
  const GumboElement& e = element->v.element;
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else if (e.original_tag.data != nullptr && e.original_tag.length >= 2) {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data, piece.length);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::optional<std::string_view> Attribute(const GumboNode* element, std::string_view name) {
  if (!IsElement(element)) return std::nullopt;
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == attr->name) return std::string_view(attr->value);
  }
  return std::nullopt;
}

std::string Text(const GumboNode* node) {
  std::string out;
  // Depth-first, in document order, without recursion: pages may nest deeply.
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(node, 0);
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    if (next == 0) {
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
          n->type == GUMBO_NODE_CDATA) {
        out += n->v.text.text;
      }
    }
    const GumboVector* children = Children(n);
    if (next < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[next++]);
      stack.emplace_back(child, 0);
    } else {
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace skelvane::helpers
