/*
 * Builds HTML strings that imitate the search service's result, no-result and bot-challenge pages.
 * Titles, links, snippets, queries and offsets are pasted in unescaped, so they must hold no
 * quotes or markup.
 */
#include "skelvane/testsupport/pages.h"

namespace testsupport {

std::vector<ResultEntry> NumberedResults(int first, int count) {
  std::vector<ResultEntry> out;
  // For first 3 and count 2, this yields "Result 3" and "Result 4".
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({"Result " + n, "https://example.org/" + n, "Snippet " + n});
  }
  return out;
}

std::string ResultsPage(const std::vector<ResultEntry>& results, const std::vector<NavForm>& navs,
                        const std::string& query) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>results</title></head><body>\n"
      "<div class=\"serp__results\"><div id=\"links\" class=\"results\">\n";
  for (const ResultEntry& r : results) {
    page += "<div class=\"result results_links results_links_deep web-result \">"
            "<div class=\"links_main links_deep result__body\">\n<h2 class=\"result__title\">\n"
            "  <a rel=\"nofollow\" class=\"result__a\"";
    // With no_href set, the title anchor has no href, but the url and snippet anchors still carry
    // r.href.
    if (!r.no_href) page += " href=\"" + r.href + "\"";
    page += ">" + r.title + "</a>\n</h2>\n<a class=\"result__url\" href=\"" + r.href +
            "\">example.org</a>\n<a class=\"result__snippet\" href=\"" + r.href + "\">" +
            r.snippet + "</a>\n</div></div>\n";
  }
  for (const NavForm& nav : navs) {
    // Besides q and s, each form holds a submit button whose value is nav.button. It also holds an
    // input with an empty name, one with no name attribute, and a kl input whose type attribute
    // comes last.
    page += "<div class=\"nav-link\"><form action=\"/html/\" method=\"post\">"
            "<input type=\"submit\" class='btn btn--alt' value=\"" + nav.button + "\" />"
            "<input type=\"hidden\" name=\"q\" value=\"" + query + "\" />"
            "<input type=\"hidden\" name=\"s\" value=\"" + nav.offset + "\" />"
            "<input type=\"hidden\" name=\"\" value=\"ignored\" />"
            "<input type=\"hidden\" value=\"nameless\" />"
            "<input name=\"kl\" value=\"wt-wt\" type=\"hidden\" />"
            "</form></div>\n";
  }
  page += "</div></div>\n</body></html>\n";
  return page;
}

std::string NoResultsPage() {
  return "<!DOCTYPE html>\n<html><body><div class=\"serp__results\">"
         "<div id=\"links\" class=\"results\">"
         "<div class=\"result result--no-result\"><div class=\"no-results__message\">"
         "No  results.</div></div>"
         "</div></div></body></html>\n";
}

// This is only the markup; the server handler that sends it chooses the 202 status.
std::string ChallengePage() {
  return "<!DOCTYPE html>\n<html><body><div class=\"anomaly-modal__mask\">"
         "<div class=\"anomaly-modal__title\">Unfortunately, bots use DuckDuckGo too.</div>"
         "<form id=\"challenge-form\" action=\"/anomaly.js\" method=\"POST\">"
         "<input type=\"hidden\" name=\"cc\" value=\"botnet\"><input type=\"submit\" value=\"Submit\">"
         "</form></div></body></html>\n";
}

}  // namespace testsupport
