#include "skelvane/provider/provider.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skelvane/testsupport/http_server.h"
#include "skelvane/testsupport/pages.h"

namespace skelvane::provider {
namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::NavForm;
using testsupport::NumberedResults;
using testsupport::ResultsPage;

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/skelvane/provider/testdata/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves the given answers one per request, in order; the last one repeats.
class Sequence {
 public:
  explicit Sequence(std::vector<HttpResponse> answers)
      : answers_(std::move(answers)), server_([this](const HttpRequest&) {
          std::lock_guard<std::mutex> lock(mu_);
          const std::size_t i = std::min(next_++, answers_.size() - 1);
          return answers_[i];
        }) {}

  UnofficialDuckDuckGo Provider() const {
    common::Result<helpers::Url> api = helpers::Url::Parse(server_.BaseUrl() + "/html/");
    EXPECT_TRUE(api.ok());
    return UnofficialDuckDuckGo(*api);
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::size_t next_ = 0;
  std::vector<HttpResponse> answers_;
  HttpServer server_;
};

HttpResponse Ok(std::string body) { return HttpResponse{200, std::move(body), {}}; }

std::vector<std::string> Titles(const Results& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.Title);
  return out;
}

std::vector<std::string> Numbered(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back("Result " + std::to_string(i));
  return out;
}

TEST(UnofficialDuckDuckGoTest, DefaultEndpointAndName) {
  UnofficialDuckDuckGo p;
  EXPECT_EQ(p.api().String(), "https://html.duckduckgo.com/html/");
  EXPECT_EQ(p.Name(), "unofficial_duckduckgo");
  EXPECT_EQ(NewUnofficialDuckDuckGo()->api().String(), "https://html.duckduckgo.com/html/");
}

TEST(UnofficialDuckDuckGoTest, ReadsSavedPagesAndFollowsTheirNextPageForm) {
  Sequence seq({Ok(ReadFixture("results-page-with-ad.html")), Ok(ReadFixture("results-page.html")),
                Ok(ResultsPage(NumberedResults(1, 2), {}))});
  UnofficialDuckDuckGo p = seq.Provider();
  common::Result<Results> got = p.Search("weather Jakarta", 100);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 11u + 10u + 2u);

  // The sponsored result counts; its title is the text of every title link, the tooltip's
  // "more info" link included.
  const Result& ad = (*got)[0];
  EXPECT_EQ(ad.Title, "Cheap Travel to Jakarta - Find Great Deals on Flights" "more info");
  EXPECT_EQ(ad.Link.host, "duckduckgo.com");
  EXPECT_THAT(ad.Description, testing::StartsWith("Jakarta Travel. Search for Cheap Flights"));
  EXPECT_THAT(ad.Description, testing::HasSubstr("Compare 100s of Flights & Airline Tickets."));

  const Result& first = (*got)[1];
  EXPECT_EQ(first.Title, "Jakarta, Jakarta, Indonesia Weather Forecast | AccuWeather");
  EXPECT_EQ(first.Link.String(),
            "//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.accuweather.com%2Fen%2Fid%2Fjakarta%2F208971"
            "%2Fweather%2Dforecast%2F208971&rut=2fcb73cae9a56892a2911ed86f62da1a0372b2487f7f5754dc3e"
            "63bff5ab9ec8");
  EXPECT_EQ(first.Description,
            "Jakarta, Jakarta, Indonesia Weather Forecast, with current conditions, wind, air "
            "quality, and what to expect for the next 3 days.");

  const Result& second_page = (*got)[11];
  EXPECT_EQ(second_page.Title, "GitHub - nxpatterns/gitnexus: GitNexus: The Zero-Server Code ...");
  EXPECT_THAT(second_page.Description, testing::StartsWith("GitNexus: The Zero-Server Code"));
  for (const Result& r : *got) EXPECT_EQ(r.Provider, "");  // the client sets it

  // Each next request carries exactly the previous page's form, escaped; the body stays fixed.
  const std::vector<HttpRequest> reqs = seq.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "q=weather+Jakarta");
  EXPECT_EQ(reqs[1].query,
            "api=d.js&dc=12&kl=wt-wt&nextParams=&o=json&q=weather+Jakarta&s=10&v=l"
            "&vqd=4-23696560918250046874401586642396178867");
  EXPECT_EQ(reqs[2].query,
            "api=d.js&dc=11&kl=wt-wt&nextParams=&o=json"
            "&q=client-side+graph+database+javascript+typescript+browser&s=10&v=l"
            "&vqd=4-27547094037301250810679169593972079382");
  for (const HttpRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/html/");
    EXPECT_EQ(r.body, "q=test&b=");
  }
}

// Pagination over hand-made pages: how many requests go out and which results come back.
TEST(UnofficialDuckDuckGoTest, Pagination) {
  const auto page = [](int first, int count, std::vector<NavForm> navs) {
    return Ok(ResultsPage(NumberedResults(first, count), navs));
  };
  const NavForm next30{"Next", "30"};
  struct Case {
    std::string name;
    std::vector<HttpResponse> pages;
    std::int64_t limit;
    std::vector<std::string> want;
    std::vector<std::string> queries;  // of every request, in order
  };
  const std::vector<Case> cases = {
      {"limit 0 fetches one page", {page(1, 30, {next30})}, 0, {}, {"q=q"}},
      {"limit 3 within the first page", {page(1, 30, {next30})}, 3, Numbered(1, 3), {"q=q"}},
      {"limit 40 over pages of 30",
       {page(1, 30, {next30}), page(31, 30, {{"Previous", "0"}, {"Next", "60"}})},
       40,
       Numbered(1, 40),
       {"q=q", "kl=wt-wt&q=q&s=30"}},
      {"a page without a next-page form is the last page",
       {page(1, 30, {next30}), page(31, 5, {})},
       100,
       Numbered(1, 35),
       {"q=q", "kl=wt-wt&q=q&s=30"}},
      {"a lone Previous form leads back: last page",
       {page(1, 30, {next30}), page(31, 4, {{"Previous", "0"}})},
       100,
       Numbered(1, 34),
       {"q=q", "kl=wt-wt&q=q&s=30"}},
      {"two nav links: the second form is followed",
       {page(1, 2, {next30}), page(3, 2, {{"Previous", "0"}, {"Next", "60"}}), page(5, 2, {})},
       100,
       Numbered(1, 6),
       {"q=q", "kl=wt-wt&q=q&s=30", "kl=wt-wt&q=q&s=60"}},
      {"three nav links: the first form is followed",
       {page(1, 2, {{"Next", "30"}, {"Next", "99"}, {"Next", "98"}}), page(3, 2, {})},
       100,
       Numbered(1, 4),
       {"q=q", "kl=wt-wt&q=q&s=30"}},
      {"a page that brings no result ends the search",
       {page(1, 2, {next30}), page(0, 0, {{"Next", "60"}})},
       100,
       Numbered(1, 2),
       {"q=q", "kl=wt-wt&q=q&s=30"}},
      {"the no-results entry is not a result", {Ok(testsupport::NoResultsPage())}, 10, {}, {"q=q"}},
      {"repeated results are kept",
       {page(1, 2, {next30}), page(1, 2, {})},
       10,
       {"Result 1", "Result 2", "Result 1", "Result 2"},
       {"q=q", "kl=wt-wt&q=q&s=30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence seq(c.pages);
    UnofficialDuckDuckGo p = seq.Provider();
    common::Result<Results> got = p.Search("q", c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Titles(*got), c.want);
    std::vector<std::string> queries;
    for (const HttpRequest& r : seq.requests()) queries.push_back(r.query);
    EXPECT_EQ(queries, c.queries);
  }
}

TEST(UnofficialDuckDuckGoTest, EndlessNextPageFormsStopAtThePageCap) {
  Sequence seq({Ok(ResultsPage(NumberedResults(1, 1), {{"Next", "1"}}))});
  UnofficialDuckDuckGo p = seq.Provider();
  common::Result<Results> got = p.Search("q", 1000);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), static_cast<std::size_t>(UnofficialDuckDuckGo::kMaxPages));
  EXPECT_EQ(seq.requests().size(), static_cast<std::size_t>(UnofficialDuckDuckGo::kMaxPages));
  EXPECT_THAT(p.Notices(),
              testing::ElementsAre("Search note: the list stops at 20 pages (20 results)"));
}

// The note comes only when the cap cut the list short, and only for the search that it cut.
TEST(UnofficialDuckDuckGoTest, PageCapNoteOnlyWhenTheCapCutTheList) {
  const HttpResponse endless = Ok(ResultsPage(NumberedResults(1, 1), {{"Next", "1"}}));
  const HttpResponse last = Ok(ResultsPage(NumberedResults(1, 1), {{"Previous", "0"}}));
  struct Case {
    std::string name;
    std::vector<HttpResponse> pages;
    std::int64_t limit;
    bool note;
  };
  std::vector<HttpResponse> nineteen_then_last(19, endless);
  nineteen_then_last.push_back(last);
  const std::vector<Case> cases = {
      {"limit reached on the last allowed page", {endless}, 20, false},
      {"limit reached earlier", {endless}, 5, false},
      {"list ends on the last allowed page", nineteen_then_last, 1000, false},
      {"cap with more pages to come", {endless}, 21, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence seq(c.pages);
    UnofficialDuckDuckGo p = seq.Provider();
    ASSERT_TRUE(p.Search("q", c.limit).ok());
    EXPECT_EQ(p.Notices().size(), c.note ? 1u : 0u);
    // A later search that the cap does not cut clears the note.
    ASSERT_TRUE(p.Search("q", 1).ok());
    EXPECT_TRUE(p.Notices().empty());
  }
}

TEST(UnofficialDuckDuckGoTest, ResultFields) {
  std::vector<testsupport::ResultEntry> entries = {
      {"Fish <b>&amp;</b> chips", "https://example.org/a?x=1&amp;y=2", "Best <b>fish</b>", false},
      {"No link", "", "", true},
      {"Empty link", "", "", false},
  };
  Sequence seq({Ok(ResultsPage(entries, {}))});
  UnofficialDuckDuckGo p = seq.Provider();
  common::Result<Results> got = p.Search("q", 10);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Title, "Fish & chips");
  EXPECT_EQ((*got)[0].Description, "Best fish");
  EXPECT_EQ((*got)[0].Link.String(), "https://example.org/a?x=1&y=2");
  EXPECT_EQ((*got)[1].Link.String(), "");
  EXPECT_EQ((*got)[2].Link.String(), "");
}

// Results, and the title links and snippets of one result, stand side by side on the service's
// pages. Nested ones would repeat the text inside them once per level (a page of a thousand nested
// snippets around some kilobytes of text would spell out gigabytes): such a page is refused.
TEST(ReadResultPageTest, NestedResultsTitlesOrSnippetsAreRefused) {
  const std::string links = "<div id=\"links\" class=\"results\">";
  const auto result = [](const std::string& inner) {
    return "<div class=\"result\">" + inner + "</div>";
  };
  const auto title = [](const std::string& inner) {
    return "<h2 class=\"result__title\">" + inner + "</h2>";
  };
  const std::string deep_snippets = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "<div class=\"result__snippet\">";
    return s + std::string(100, 'x');
  }();
  struct Case {
    std::string name;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"a result inside a result",
       links + result(title("<a href=\"/a\">A</a>") + result(title("<a href=\"/b\">B</a>")))},
      {"the no-results entry inside a result",
       links + result(title("<a href=\"/a\">A</a>") +
                      "<div class=\"result result--no-result\">none</div>")},
      {"a title link inside a title link (through a table cell)",
       links + result(title("<a href=\"/a\">A<table><tr><td><a href=\"/b\">B</a></td></tr>"
                            "</table></a>"))},
      {"a snippet inside a snippet",
       links + result(title("<a href=\"/a\">A</a>") +
                      "<div class=\"result__snippet\">x<b class=\"result__snippet\">y</b></div>")},
      {"two hundred nested snippets",
       links + result(title("<a href=\"/a\">A</a>") + deep_snippets)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Result<helpers::Document> doc = helpers::Document::Parse(c.page);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    common::Result<ResultPage> page = ReadResultPage(*doc);
    EXPECT_FALSE(page.ok());
    if (!page.ok()) {
      EXPECT_EQ(page.error().message(), "Web search temporarily unavailable");
    }
  }

  // Side by side they are read as usual: two title links and two snippets in one result.
  common::Result<helpers::Document> doc = helpers::Document::Parse(
      links +
      result(title("<a href=\"/a\">A</a><a href=\"/b\">B</a>") +
             "<span class=\"result__snippet\">x</span><b class=\"result__snippet\">y</b>") +
      result(title("<a href=\"/c\">C</a>")));
  ASSERT_TRUE(doc.ok());
  common::Result<ResultPage> page = ReadResultPage(*doc);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->results.size(), 2u);
  EXPECT_EQ(page->results[0].Title, "AB");
  EXPECT_EQ(page->results[0].Description, "xy");
  EXPECT_EQ(page->results[0].Link.String(), "/a");
  EXPECT_EQ(page->results[1].Title, "C");
}

// Reading a page costs work in proportion to its tree, counted as nodes stepped on and attributes
// compared. Each page below puts many elements that a selector's last compound matches under a
// nest of elements with many attributes; every such element used to climb the whole nest and read
// every attribute on the way.
TEST(ReadResultPageTest, WorkGrowsWithTheTreeNotWithMatchesTimesAncestors) {
  std::string nest;
  for (int i = 0; i < 60; ++i) {
    nest += "<div";
    for (int a = 0; a < 20; ++a) nest += " a" + std::to_string(a);
    nest += ">";
  }
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string links = "<div id=\"links\" class=\"results\">";
  const std::string result =
      "<div class=\"result\"><h2 class=\"result__title\"><a href=\"/x\">T</a></h2>"
      "<a class=\"result__snippet\">S</a></div>";
  const std::string nav =
      "<div class=\"nav-link\"><form><input type=\"submit\" value=\"Next\">"
      "<input name=\"s\" value=\"30\"></form></div>";
  struct Case {
    std::string name;
    std::string page;
    std::size_t results;
  };
  const std::vector<Case> cases = {
      {"title links under a nest inside one result",
       links + "<div class=\"result\">" + nest + repeat("<a></a>", 300), 1},
      {"results under a nest", links + nest + repeat(result, 300), 300},
      {"results and a next-page form inside a nest", nest + links + repeat(result, 300) + nav, 300},
      {"the inputs of a next-page form under a nest of bare elements",
       links + result + "<div class=\"nav-link\"><form>" + repeat("<div>", 200) +
           repeat("<input name=\"s\" value=\"30\">", 1000),
       1},
      {"a saved page", ReadFixture("results-page.html"), 10},
      {"a saved page with an ad", ReadFixture("results-page-with-ad.html"), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Result<helpers::Document> doc = helpers::Document::Parse(c.page);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    helpers::WorkCount work;
    common::Result<ResultPage> page = ReadResultPage(*doc, work);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->results.size(), c.results);
    const helpers::WorkCount size = helpers::TreeSize(doc->root());
    EXPECT_LE(work.nodes + work.attributes, kReadWorkPerItem * (size.nodes + size.attributes))
        << work.nodes << " nodes and " << work.attributes << " attributes read of " << size.nodes
        << " nodes and " << size.attributes << " attributes";
  }
}

TEST(UnofficialDuckDuckGoTest, Failures) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> pages;
    std::int64_t limit;
    std::string want;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"challenge page with status 202", {{202, testsupport::ChallengePage(), {}}}, 10,
       "Web search temporarily unavailable", 1},
      {"status 500", {{500, "oops", {}}}, 10, "unexpected status code: 500", 1},
      {"status 500 on a later page",
       {Ok(ResultsPage(NumberedResults(1, 2), {{"Next", "30"}})), {500, "", {}}},
       10,
       "unexpected status code: 500",
       2},
      {"result link that is not a URL",
       {Ok(ResultsPage({{"Bad", "http://exa mple.org/", "", false}}, {}))},
       10,
       "Web search temporarily unavailable",
       1},
      {"negative limit sends nothing", {Ok("")}, -1, "Web search temporarily unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence seq(c.pages);
    UnofficialDuckDuckGo p = seq.Provider();
    common::Result<Results> got = p.Search("q", c.limit);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(seq.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace skelvane::provider
