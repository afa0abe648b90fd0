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

// The states of the tokenizer inside a tag, after its first letter.
enum TagState : std::uint8_t {
  kTagName,
  kBeforeName,
  kName,
  kAfterName,
  kBeforeValue,
  kDoubleQuoted,
  kSingleQuoted,
  kUnquoted,
  kAfterQuoted,
  kSelfClosing,
  kTagStates,
  kTagEnd = kTagStates,  // the tag is over
};

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct TagStep {
  TagState next;
  bool name;  // `c` starts an attribute name
};

// One character of a tag, as the tokenizer reads it.
TagStep StepTag(TagState state, char c) {
  const bool space = IsTagSpace(c);
  switch (state) {
    case kTagName:
      if (space) return {kBeforeName, false};
      if (c == '/') return {kSelfClosing, false};
      return {c == '>' ? kTagEnd : kTagName, false};
    case kBeforeName:
    case kAfterQuoted:  // text right after a quoted value starts a name
    case kSelfClosing:  // as does a "/" that does not end the tag
      if (space) return {kBeforeName, false};
      if (c == '/') return {kSelfClosing, false};
      if (c == '>') return {kTagEnd, false};
      return {kName, true};
    case kName:
    case kAfterName:
      if (space) return {kAfterName, false};
      if (c == '/') return {kSelfClosing, false};
      if (c == '=') return {kBeforeValue, false};
      if (c == '>') return {kTagEnd, false};
      return {kName, state == kAfterName};
    case kBeforeValue:
      if (space) return {kBeforeValue, false};
      if (c == '"') return {kDoubleQuoted, false};
      if (c == '\'') return {kSingleQuoted, false};
      return {c == '>' ? kTagEnd : kUnquoted, false};
    case kDoubleQuoted:
      return {c == '"' ? kAfterQuoted : kDoubleQuoted, false};
    case kSingleQuoted:
      return {c == '\'' ? kAfterQuoted : kSingleQuoted, false};
    case kUnquoted:
      if (space) return {kBeforeName, false};
      return {c == '>' ? kTagEnd : kUnquoted, false};
    case kTagEnd:
      break;
  }
  return {kTagEnd, false};
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether some tag of `page`, or text that reads as one, holds more than `limit` attribute names.
//
// Which text the parser reads as tags depends on the tree it builds, so a tag is read from every
// "<" or "</" before a letter, where any tag starts. Reads that have come to the same state at the
// same place go on alike, so they are kept as one with the largest count: one pass over the page,
// and the count of every tag the parser reads is at most the largest one here.
bool HasTagOfMoreAttributes(std::string_view page, std::size_t limit) {
  constexpr std::size_t kNone = SIZE_MAX;
  std::array<std::size_t, kTagStates> names;  // per state: the most names of a read in it
  names.fill(kNone);
  bool any = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const char c = page[i];
    if (any) {
      std::array<std::size_t, kTagStates> next;
      next.fill(kNone);
      any = false;
      for (std::size_t s = 0; s < kTagStates; ++s) {
        if (names[s] == kNone) continue;
        const TagStep step = StepTag(static_cast<TagState>(s), c);
        if (step.next == kTagEnd) continue;
        const std::size_t count = names[s] + (step.name ? 1 : 0);
        if (count > limit) return true;
        std::size_t& slot = next[step.next];
        slot = slot == kNone ? count : std::max(slot, count);
        any = true;
      }
      names = next;
    }
    if (IsAsciiLetter(c) && i > 0 &&
        (page[i - 1] == '<' || (page[i - 1] == '/' && i > 1 && page[i - 2] == '<'))) {
      if (names[kTagName] == kNone) names[kTagName] = 0;
      any = true;
    }
  }
  return false;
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
  const auto too_deep = [] {
    return common::Error("html: the page nests its elements too deeply");
  };
  if (HasTagOfMoreAttributes(source, kMaxAttributes)) {
    return common::Error("html: the page has a tag of too many attributes");
  }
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
      return too_deep();
    case ParseArena::Failure::kTooLarge:
      return common::Error("html: the page needs too much memory to parse");
    case ParseArena::Failure::kNone:
      break;
  }
  if (output == nullptr || output->document == nullptr) {
    return common::Error("html: the page could not be parsed");
  }
  // The measure while parsing keeps the depth an element had when it was placed; the parser may
  // later move a placed element, with all below it, under new ones (misnested formatting
  // elements), so the finished tree is measured once more.
  if (NestingDepth(output->document) > kMaxDepth) return too_deep();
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

std::size_t NestingDepth(const GumboNode* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const GumboVector* children = Children(n);
    for (unsigned i = 0; i < children->length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children->data[i]);
      if (IsElement(child)) stack.emplace_back(child, depth + 1);
    }
  }
  return deepest;
}

WorkCount TreeSize(const GumboNode* root) {
  WorkCount size;
  std::vector<const GumboNode*> stack = {root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    ++size.nodes;
    if (IsElement(n)) size.attributes += n->v.element.attributes.length;
    const GumboVector* children = Children(n);
    for (unsigned i = 0; i < children->length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  return size;
}

std::optional<std::string_view> Attribute(const GumboNode* element, std::string_view name,
                                          WorkCount* work) {
  if (!IsElement(element)) return std::nullopt;
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    if (work != nullptr) ++work->attributes;
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == attr->name) return std::string_view(attr->value);
  }
  return std::nullopt;
}

std::string Text(const GumboNode* node, WorkCount* work) {
  std::string out;
  // Depth-first, in document order, without recursion: pages may nest deeply.
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(node, 0);
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    if (next == 0) {
      if (work != nullptr) ++work->nodes;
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
