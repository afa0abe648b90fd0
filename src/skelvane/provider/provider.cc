#include "skelvane/provider/provider.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "common/strings.h"
#include "skelvane/helpers/selector.h"

namespace skelvane::provider {
namespace {

constexpr std::string_view kHost = "html.duckduckgo.com";

struct Selectors {
  helpers::Selector results = helpers::MustSelector("#links.results .result");
  helpers::Selector title = helpers::MustSelector(".result__title a");
  helpers::Selector snippet = helpers::MustSelector(".result__snippet");
  helpers::Selector no_result = helpers::MustSelector(".result--no-result");
  helpers::Selector nav = helpers::MustSelector(".nav-link");
  helpers::Selector inputs = helpers::MustSelector("form input");
};

const Selectors& Sel() {
  static const Selectors selectors;
  return selectors;
}

std::string TextOfAll(const std::vector<const GumboNode*>& nodes, helpers::WorkCount* work) {
  std::string out;
  for (const GumboNode* n : nodes) out += helpers::Text(n, work);
  return out;
}

// Whether one of `elements` (found below `root`) lies inside another: one walk of the tree below
// `root`, none for fewer than two elements.
bool AnyNested(const GumboNode* root, const std::vector<const GumboNode*>& elements,
               helpers::WorkCount* work) {
  if (elements.size() < 2) return false;
  const std::unordered_set<const GumboNode*> listed(elements.begin(), elements.end());
  struct Entry {
    const GumboNode* node;
    unsigned next;  // the next child to visit
    bool inside;    // below one of `elements`
  };
  std::vector<Entry> stack = {{root, 0, false}};
  while (!stack.empty()) {
    Entry& top = stack.back();
    const GumboVector* children = helpers::Children(top.node);
    if (top.next >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    if (work != nullptr) ++work->nodes;
    const bool is_listed = listed.contains(child);
    if (is_listed && top.inside) return true;
    const bool inside = top.inside || is_listed;
    if (helpers::IsElement(child)) stack.push_back({child, 0, inside});
  }
  return false;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

const common::Error& ErrUnavailable() {
  static const common::Error error("Web search temporarily unavailable");
  return error;
}

UnofficialDuckDuckGo::UnofficialDuckDuckGo() {
  api_.scheme = "https";
  api_.host = kHost;
  api_.path = "/html/";
}

std::unique_ptr<UnofficialDuckDuckGo> NewUnofficialDuckDuckGo() {
  return std::make_unique<UnofficialDuckDuckGo>();
}

ProviderName UnofficialDuckDuckGo::Name() const { return "unofficial_duckduckgo"; }

std::vector<std::string> UnofficialDuckDuckGo::Notices() const {
  if (!capped_) return {};
  return {common::Sprintf("Search note: the list stops at %d pages (%zu results)", kMaxPages,
                          capped_count_)};
}

common::Result<Results> UnofficialDuckDuckGo::Search(std::string_view query, std::int64_t limit) {
  capped_ = false;
  if (limit < 0) return ErrUnavailable();
  const auto want = static_cast<std::uint64_t>(limit);
  Results results;
  results.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, 64)));

  ASSIGN_OR_RETURN(Page page, NextSearch({{"q", std::string(query)}}));
  int pages = 1;
  const auto take = [&](Page& p) {
    for (Result& r : p.results) results.push_back(std::move(r));
  };
  take(page);
  // Stop at the limit, on the last page, on a page without results, or at the page cap.
  while (results.size() < want && page.next.has_value() && !page.results.empty() &&
         pages < kMaxPages) {
    const helpers::Params params = std::move(*page.next);
    ASSIGN_OR_RETURN(page, NextSearch(params));
    ++pages;
    take(page);
  }
  // The cap cut the list short: more was asked for and the last page led on to another.
  if (results.size() < want && page.next.has_value() && !page.results.empty()) {
    capped_ = true;
    capped_count_ = results.size();
  }
  if (results.size() > want) results.resize(static_cast<std::size_t>(want));
  return results;
}

common::Result<UnofficialDuckDuckGo::Page> UnofficialDuckDuckGo::NextSearch(
    const helpers::Params& params) const {
  helpers::Url address = api_;
  address.raw_query = helpers::ParamsRender(params);
  address.force_query = false;
  ASSIGN_OR_RETURN(helpers::Document doc, helpers::RequestHTML("POST", address, limits_));
  return ReadResultPage(doc);
}

common::Result<ResultPage> ReadResultPage(const helpers::Document& doc) {
  helpers::WorkCount work;
  return ReadResultPage(doc, work);
}

// Each step below walks the whole tree once, or the disjoint parts of it below the results, the
// title links or the snippets, or reads the attributes of one element; none climbs from every
// element to its ancestors.
common::Result<ResultPage> ReadResultPage(const helpers::Document& doc, helpers::WorkCount& work) {
  const Selectors& sel = Sel();

  ResultPage page;
  bool no_results_entry = false;
  // The service's results, and the title links and snippets of each, stand side by side. Nested
  // ones would each repeat the text of those inside them, so that a small page could make texts
  // that outgrow the memory: such a page is not one of the service's.
  const std::vector<const GumboNode*> elements = sel.results.FindAll(doc.root(), &work);
  if (AnyNested(doc.root(), elements, &work)) return ErrUnavailable();
  const std::vector<std::vector<const GumboNode*>> titles_of =
      sel.title.FindAllBelowEach(doc.root(), elements, &work);
  const std::vector<std::vector<const GumboNode*>> snippets_of =
      sel.snippet.FindAllBelowEach(doc.root(), elements, &work);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const GumboNode* element = elements[i];
    // The service's own "no results" line is not a result, but it does answer the query.
    if (sel.no_result.Matches(element, &work)) {
      no_results_entry = true;
      continue;
    }
    Result r;
    const std::vector<const GumboNode*>& titles = titles_of[i];
    const std::vector<const GumboNode*>& snippets = snippets_of[i];
    if (AnyNested(element, titles, &work) || AnyNested(element, snippets, &work)) {
      return ErrUnavailable();
    }
    r.Title = TextOfAll(titles, &work);
    r.Description = TextOfAll(snippets, &work);
    std::string_view link;
    if (!titles.empty()) link = helpers::Attribute(titles.front(), "href", &work).value_or("");
    common::Result<helpers::Url> url = helpers::Url::Parse(link);
    if (!url.ok()) return ErrUnavailable();
    r.Link = std::move(url).value();
    page.results.push_back(std::move(r));
  }

  const std::vector<const GumboNode*> navs = sel.nav.FindAll(doc.root(), &work);
  if (navs.empty()) {
    // A page with results but no next-page form is the last page. One with neither is not a
    // result page at all (the service's bot check answers this way).
    if (page.results.empty() && !no_results_entry) return ErrUnavailable();
    return page;
  }
  const GumboNode* chosen = navs.size() == 2 ? navs[1] : navs[0];
  helpers::Params next;
  for (const GumboNode* input : sel.inputs.FindAll(chosen, &work)) {
    const auto attribute = [&](std::string_view name) {
      return helpers::Attribute(input, name, &work).value_or("");
    };
    // A form whose button is not "Next" (the last page's lone "Previous" form) leads back.
    if (EqualsIgnoreCase(attribute("type"), "submit") && attribute("value") != "Next") {
      return page;
    }
    const std::string_view name = attribute("name");
    if (name.empty()) continue;
    next.insert_or_assign(std::string(name), std::string(attribute("value")));
  }
  page.next = std::move(next);
  return page;
}

}  // namespace skelvane::provider
