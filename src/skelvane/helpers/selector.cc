/*
 * Parses a small CSS selector grammar into compounds and matches it against Gumbo element trees.
 * Parse fills parts_ with one Compound per whitespace-separated group, and MatchesCompound tests
 * one element against one of them. Advance turns the count of leading compounds matched above an
 * element into the count below it. ProgressAt gets that count by one climb to the root, and
 * Matches uses it for a single element. FindAllBelowEach starts from that count at its root and
 * extends it frame by frame in one preorder walk.
 */
#include "skelvane/helpers/selector.h"

#include <cctype>
#include <unordered_map>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "skelvane/helpers/html.h"

namespace skelvane::helpers {
namespace {

bool IsIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes at or above 0x80 count as identifier characters, so UTF-8 sequences pass into names
  // unchanged.
  return std::isalnum(u) || c == '-' || c == '_' || u >= 0x80;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Tokens are split on runs of HTML whitespace and compared exactly: "result  result--ad" holds
// "result", while "result--ad" alone does not.
bool HasClass(std::string_view class_attr, std::string_view name) {
  std::size_t i = 0;
  while (i < class_attr.size()) {
    while (i < class_attr.size() && IsHtmlSpace(class_attr[i])) ++i;
    const std::size_t start = i;
    while (i < class_attr.size() && !IsHtmlSpace(class_attr[i])) ++i;
    if (i > start && class_attr.substr(start, i - start) == name) return true;
  }
  return false;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Each loop pass reads one compound: an optional "*" or type name, then any "#id" and ".class"
// parts, ending at whitespace or the end of the text. "div.nav a" gives {div, class nav} then {a};
// "a>b" fails at offset 1; text of only whitespace fails as an empty selector.
common::Result<Selector> Selector::Parse(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return common::Error("selector " + common::Quote(text) + ": " + std::string(why));
  };
  Selector sel;
  std::size_t i = 0;
  const auto ident = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsIdentChar(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  while (true) {
    while (i < text.size() && IsHtmlSpace(text[i])) ++i;
    if (i == text.size()) break;
    Compound c;
    bool any = false;
    if (text[i] == '*') {
      c.type = "*";
      ++i;
      any = true;
    } else if (IsIdentChar(text[i])) {
      c.type = ident();
      for (char& ch : c.type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      any = true;
    }
    while (i < text.size() && (text[i] == '#' || text[i] == '.')) {
      const char kind = text[i++];
      std::string name = ident();
      if (name.empty()) return fail(kind == '#' ? "empty id" : "empty class name");
      (kind == '#' ? c.ids : c.classes).push_back(std::move(name));
      any = true;
    }
    // A compound needs at least one part, and any non-whitespace character after it is rejected
    // rather than skipped.
    if (!any || (i < text.size() && !IsHtmlSpace(text[i]))) {
      return fail("unsupported syntax at offset " + std::to_string(i));
    }
    sel.parts_.push_back(std::move(c));
  }
  if (sel.parts_.empty()) return fail("empty selector");
  return sel;
}

bool Selector::MatchesCompound(const GumboNode* element, const Compound& c, WorkCount* work) const {
  if (!IsElement(element)) return false;
  if (!c.type.empty() && c.type != "*" && !EqualsIgnoreCase(TagName(element), c.type)) return false;
  if (!c.ids.empty()) {
    const std::optional<std::string_view> id = Attribute(element, "id", work);
    if (!id.has_value()) return false;
    // Every listed id must equal the single id attribute, so "#a#b" matches only when both names
    // agree.
    for (const std::string& want : c.ids) {
      if (*id != want) return false;
    }
  }
  if (!c.classes.empty()) {
    const std::optional<std::string_view> cls = Attribute(element, "class", work);
    if (!cls.has_value()) return false;
    for (const std::string& want : c.classes) {
      if (!HasClass(*cls, want)) return false;
    }
  }
  return true;
}

// With descendant combinators only, the leading compounds match above an element when they match,
// in order, some of its ancestors; taking the first match from the top for each compound is never
// worse than a later one, so the progress moves only forward and needs no backtracking.
std::size_t Selector::Advance(const GumboNode* element, std::size_t above, bool& matches,
                              WorkCount* work) const {
  const std::size_t last = parts_.size() - 1;
  // With all leading compounds matched above, progress stays at last and the element is tested
  // only against the last compound. For "#links.results .result", a child of div#links.results
  // arrives with above equal to 1.
  if (above == last) {
    matches = MatchesCompound(element, parts_[last], work);
    return above;
  }
  // Below full progress nothing matches, even an element that fits the last compound.
  matches = false;
  return MatchesCompound(element, parts_[above], work) ? above + 1 : above;
}

std::size_t Selector::ProgressAt(const GumboNode* node, WorkCount* work) const {
  // With one compound the progress is always 0, so the climb is skipped.
  if (parts_.size() == 1) return 0;
  std::vector<const GumboNode*> chain;  // `node` and its ancestors, from `node` up
  for (const GumboNode* n = node; n != nullptr; n = n->parent) {
    if (work != nullptr) ++work->nodes;
    chain.push_back(n);
  }
  std::size_t progress = 0;
  bool matches = false;
  // Replays the chain from the root down; non-element nodes such as the document node never
  // advance the progress.
  for (std::size_t i = chain.size(); i-- > 0;)
    progress = Advance(chain[i], progress, matches, work);
  return progress;
}

bool Selector::Matches(const GumboNode* element, WorkCount* work) const {
  const std::size_t last = parts_.size() - 1;
  if (!IsElement(element) || !MatchesCompound(element, parts_[last], work)) return false;
  // The parent's progress counts the parent and all above it; a selector of several compounds
  // never matches an element without a parent.
  return last == 0 || (element->parent != nullptr && ProgressAt(element->parent, work) == last);
}

std::vector<const GumboNode*> Selector::FindAll(const GumboNode* node, WorkCount* work) const {
  std::vector<std::vector<const GumboNode*>> found = FindAllBelowEach(node, {node}, work);
  return std::move(found.front());
}

std::vector<std::vector<const GumboNode*>> Selector::FindAllBelowEach(
    const GumboNode* root, const std::vector<const GumboNode*>& scopes, WorkCount* work) const {
  std::vector<std::vector<const GumboNode*>> found(scopes.size());
  std::unordered_map<const GumboNode*, std::size_t> scope_index;
  // try_emplace keeps the first index of a repeated scope; the copy after the walk fills its later
  // places.
  for (std::size_t i = 0; i < scopes.size(); ++i) scope_index.try_emplace(scopes[i], i);
  // The scopes that the walk is inside of, innermost last.
  std::vector<std::size_t> open;
  const auto enter = [&](const GumboNode* n) {
    const auto it = scope_index.find(n);
    if (it == scope_index.end()) return false;
    open.push_back(it->second);
    return true;
  };
  struct Frame {
    const GumboNode* node;
    unsigned next;         // the next child to visit
    std::size_t progress;  // of the selector's compounds, by `node` and the elements above it
    bool scope;            // `node` is one of the scopes
  };
  std::vector<Frame> stack;
  // Only the root climbs; each frame below takes its progress from its parent's frame.
  stack.push_back({root, 0, ProgressAt(root, work), enter(root)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = Children(top.node);
    // Frames leave in reverse order of entry, so a scope frame pops its own index from open.
    if (top.next >= children->length) {
      if (top.scope) open.pop_back();
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    if (work != nullptr) ++work->nodes;
    if (!IsElement(child)) continue;
    bool matches = false;
    const std::size_t progress = Advance(child, top.progress, matches, work);
    // Recording the match before enter(child) lists a scope element for the scopes around it but
    // not for itself.
    if (matches) {
      for (const std::size_t scope : open) found[scope].push_back(child);
    }
    stack.push_back({child, 0, progress, enter(child)});  // `top` is not used past this point
  }
  // A scope listed twice gets the list of its first place.
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const std::size_t first = scope_index.at(scopes[i]);
    if (first != i) found[i] = found[first];
  }
  return found;
}

Selector MustSelector(std::string_view text) {
  common::Result<Selector> sel = Selector::Parse(text);
  if (!sel.ok()) common::Panic(sel.error().message());
  return std::move(sel).value();
}

}  // namespace skelvane::helpers
