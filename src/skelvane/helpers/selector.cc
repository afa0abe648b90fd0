#include "skelvane/helpers/selector.h"

#include <cctype>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "skelvane/helpers/html.h"

namespace skelvane::helpers {
namespace {

bool IsIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_' || u >= 0x80;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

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
    if (!any || (i < text.size() && !IsHtmlSpace(text[i]))) {
      return fail("unsupported syntax at offset " + std::to_string(i));
    }
    sel.parts_.push_back(std::move(c));
  }
  if (sel.parts_.empty()) return fail("empty selector");
  return sel;
}

bool Selector::MatchesCompound(const GumboNode* element, const Compound& c) const {
  if (!IsElement(element)) return false;
  if (!c.type.empty() && c.type != "*" && !EqualsIgnoreCase(TagName(element), c.type)) return false;
  if (!c.ids.empty()) {
    const std::optional<std::string_view> id = Attribute(element, "id");
    if (!id.has_value()) return false;
    for (const std::string& want : c.ids) {
      if (*id != want) return false;
    }
  }
  if (!c.classes.empty()) {
    const std::optional<std::string_view> cls = Attribute(element, "class");
    if (!cls.has_value()) return false;
    for (const std::string& want : c.classes) {
      if (!HasClass(*cls, want)) return false;
    }
  }
  return true;
}

bool Selector::MatchesFrom(const GumboNode* element, std::size_t last) const {
  if (!MatchesCompound(element, parts_[last])) return false;
  // With descendant combinators only, taking the nearest matching ancestor for each part is never
  // worse than a farther one (the farther one's ancestors are a subset), so no backtracking.
  const GumboNode* at = element;
  for (std::size_t part = last; part-- > 0;) {
    const GumboNode* a = at->parent;
    while (a != nullptr && !MatchesCompound(a, parts_[part])) a = a->parent;
    if (a == nullptr) return false;
    at = a;
  }
  return true;
}

bool Selector::Matches(const GumboNode* element) const {
  return IsElement(element) && MatchesFrom(element, parts_.size() - 1);
}

std::vector<const GumboNode*> Selector::FindAll(const GumboNode* node) const {
  std::vector<const GumboNode*> found;
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(node, 0);
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const GumboVector* children = Children(n);
    if (next >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    if (!IsElement(child)) continue;
    if (Matches(child)) found.push_back(child);
    stack.emplace_back(child, 0);
  }
  return found;
}

Selector MustSelector(std::string_view text) {
  common::Result<Selector> sel = Selector::Parse(text);
  if (!sel.ok()) common::Panic(sel.error().message());
  return std::move(sel).value();
}

}  // namespace skelvane::helpers
