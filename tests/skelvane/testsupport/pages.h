// Hand-made result pages shaped like the search service's HTML pages.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct NavForm {
  std::string button;  // the submit input's value: "Next" or "Previous"
  std::string offset;  // the "s" input's value
};

struct ResultEntry {
  std::string title;
  std::string href;  // written as the title link's href unless `no_href`
  std::string snippet;
  bool no_href = false;
};

// Results number `first` to `first + count - 1`: title "Result N", link
// "https://example.org/N", snippet "Snippet N".
std::vector<ResultEntry> NumberedResults(int first, int count);

// A results page with the given entries and one ".nav-link" element per form, each holding a form
// with the submit input and the hidden inputs "q" (query), "s" (offset), "kl" and an unnamed one.
std::string ResultsPage(const std::vector<ResultEntry>& results, const std::vector<NavForm>& navs,
                        const std::string& query = "q");

// The service's page for a query without results: its "no results" entry and no next-page form.
std::string NoResultsPage();

// What the service sends (with status 202) when it takes the client for a bot.
std::string ChallengePage();

}  // namespace testsupport
