#include "skelvane/helpers/html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace skelvane::helpers {
namespace {

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr std::array<std::string_view, 16> kVoid = {
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame",
    "hr", "img", "input", "keygen", "link", "meta", "source", "track"};
// Elements whose content is text, not markup.
constexpr std::array<std::string_view, 8> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
constexpr std::array<std::string_view, 14> kFormatting = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
constexpr std::array<std::string_view, 10> kTablePart = {
    "table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup", "col"};
// End tags that close an element "in scope": the scope stops at these.
constexpr std::array<std::string_view, 36> kScoped = {
    "address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir",
    "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing",
    "main", "menu", "nav", "ol", "pre", "search", "section", "summary", "ul", "form", "p", "li",
    "dd", "dt", "applet", "marquee", "object", "h1"};
constexpr std::array<std::string_view, 20> kScopeBoundary = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "button",
    "ol", "ul", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
constexpr std::array<std::string_view, 3> kTableBoundary = {"html", "table", "template"};
// The "special" elements: any other end tag cannot close an element above one of them.
constexpr std::array<std::string_view, 84> kSpecial = {
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
    "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
    "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
    "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
    "input", "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav",
    "noembed", "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre",
    "script", "section", "select", "source", "style", "summary", "table", "tbody", "td",
    "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp",
    "foreignobject", "desc"};

bool IsHeading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Whether `open` stops the search for the element that the end tag `closing` would close.
bool Blocks(std::string_view closing, std::string_view open) {
  if (In(kTablePart, closing)) return In(kTableBoundary, open);
  if (In(kScoped, closing) || IsHeading(closing)) return In(kScopeBoundary, open);
  return In(kSpecial, open) || In(kScopeBoundary, open);
}

}  // namespace

std::size_t EstimatedDepth(std::string_view page) {
  std::string lower(page);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view s = lower;
  struct Open {
    std::string_view name;
    std::string_view tag;  // the whole start tag, attributes included
  };
  std::vector<Open> open;
  std::size_t deepest = 0;
  // Formatting elements closed by an outer end tag stay listed and are opened again by the parser
  // before later content; it keeps at most three alike.
  std::map<std::string_view, int> reopened;
  std::size_t slack = 0;
  int foreign = 0;  // open <svg> and <math> elements, where "/>" closes an element
  const auto push = [&](std::string_view name, std::string_view tag) {
    open.push_back({name, tag});
    if (name == "svg" || name == "math") ++foreign;
    deepest = std::max(deepest, open.size() + slack);
  };
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    const std::size_t tag_start = i;
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t k = i + 1 + (closing ? 1 : 0);
    if (k >= s.size() || !std::isalpha(static_cast<unsigned char>(s[k]))) {
      ++i;
      continue;
    }
    const std::size_t name_start = k;
    while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k])) && s[k] != '/' &&
           s[k] != '>') {
      ++k;
    }
    const std::string_view name = s.substr(name_start, k - name_start);
    // The end of the tag, skipping quoted attribute values.
    char quote = 0;
    while (k < s.size() && (quote != 0 || s[k] != '>')) {
      if (quote != 0) {
        if (s[k] == quote) quote = 0;
      } else if (s[k] == '"' || s[k] == '\'') {
        quote = s[k];
      }
      ++k;
    }
    const bool self_closing = k > 0 && k < s.size() && s[k - 1] == '/';
    i = k < s.size() ? k + 1 : s.size();
    const std::string_view tag = s.substr(tag_start, i - tag_start);
    if (closing) {
      for (std::size_t p = open.size(); p-- > 0;) {
        if (open[p].name == name) {
          for (std::size_t q = p; q < open.size(); ++q) {
            if (open[q].name == "svg" || open[q].name == "math") --foreign;
            if (q > p && In(kFormatting, open[q].name) && ++reopened[open[q].tag] <= 3) ++slack;
          }
          open.resize(p);
          break;
        }
        if (Blocks(name, open[p].name)) break;
      }
      continue;
    }
    if (In(kVoid, name)) continue;
    if (foreign > 0 && self_closing) continue;
    if (name == "plaintext") break;
    // Table rows and cells outside their sections get implied ones.
    const std::string_view top = open.empty() ? std::string_view() : open.back().name;
    if ((name == "td" || name == "th") && top != "tr") {
      if (top != "tbody" && top != "thead" && top != "tfoot") push("tbody", {});
      push("tr", {});
    } else if (name == "tr" && top != "tbody" && top != "thead" && top != "tfoot") {
      push("tbody", {});
    }
    push(name, tag);
    if (In(kRawText, name)) {
      const std::size_t end = s.find("</" + std::string(name), i);
      i = end == std::string_view::npos ? s.size() : end;
    }
  }
  return deepest;
}

void Document::Free::operator()(GumboOutput* output) const {
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

common::Result<Document> Document::Parse(std::string source) {
  // The parser's time grows with the square of the nesting depth, so a page nested absurdly deep
  // would hold the program for minutes or hours; real pages nest a few dozen levels.
  if (EstimatedDepth(source) > kMaxDepth) {
    return common::Error("html: the page nests its elements too deeply");
  }
  auto text = std::make_unique<std::string>(std::move(source));
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text->data(), text->size());
  if (output == nullptr || output->document == nullptr) {
    return common::Error("html: the page could not be parsed");
  }
  return Document(std::move(text), std::unique_ptr<GumboOutput, Free>(output));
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
