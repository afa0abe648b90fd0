// Search providers: the contract, its result records, and the one provider over DuckDuckGo's
// HTML search endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "skelvane/helpers/html.h"
#include "skelvane/helpers/request.h"
#include "skelvane/helpers/url.h"

namespace skelvane::provider {

using ProviderName = std::string;

// One search result.
struct Result {
  std::string Title;
  std::string Description;  // the snippet
  helpers::Url Link;
  ProviderName Provider;  // set by the client
};
using Results = std::vector<Result>;

// What one page of the HTML endpoint holds: its results (links parsed, provider not set) and the
// parameters of the next page, or nothing when it is the last page.
struct ResultPage {
  Results results;
  std::optional<helpers::Params> next;
};

// Reads a page of the HTML endpoint. A page with neither results nor the service's "no results"
// line, a result whose link is not a URL, and a page whose results, or the title links or snippets
// of one result, nest inside one another give ErrUnavailable.
common::Result<ResultPage> ReadResultPage(const helpers::Document& doc);

// Reading a page takes at most this many steps (a node stepped on, an attribute compared) per
// node and attribute of its tree: the work of ReadResultPage grows in proportion to the parsed
// tree, whatever the page holds.
inline constexpr std::uint64_t kReadWorkPerItem = 12;

// ReadResultPage, adding its work to `work`: at most kReadWorkPerItem times the nodes and
// attributes of the tree (helpers::TreeSize).
common::Result<ResultPage> ReadResultPage(const helpers::Document& doc, helpers::WorkCount& work);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderName Name() const = 0;
  // Up to `limit` results for `query`.
  virtual common::Result<Results> Search(std::string_view query, std::int64_t limit) = 0;
  // Remarks on the last search for the user, one line each without line end (for instance that
  // the list was cut short); none by default.
  virtual std::vector<std::string> Notices() const { return {}; }
};

// The error of every abnormal stop of a search: a challenge page instead of results, a result link
// that is not a URL, a negative limit.
const common::Error& ErrUnavailable();

// The provider over DuckDuckGo's HTML endpoint. It posts the query, reads result pages and follows
// each page's next-page form until it holds the limit.
class UnofficialDuckDuckGo : public Provider {
 public:
  // A search never fetches more pages than this. The service's own result lists end after a few
  // hundred results (ten to thirty a page), every page is a full round trip, and a quick run of
  // requests is what trips its bot check; twenty pages cover any list it really serves while a
  // service that keeps answering with next-page forms cannot keep the search going forever.
  static constexpr int kMaxPages = 20;

  // The provider over the public endpoint (https, DuckDuckGo's HTML search host, path "/html/").
  UnofficialDuckDuckGo();
  // The provider over another endpoint of the same service (tests use a local one), with the
  // time limits of each page request.
  explicit UnofficialDuckDuckGo(helpers::Url api, helpers::Limits limits = helpers::Limits())
      : api_(std::move(api)), limits_(limits) {}

  ProviderName Name() const override;
  common::Result<Results> Search(std::string_view query, std::int64_t limit) override;
  // After a search that the page cap cut short: one line saying that the list stops at
  // kMaxPages pages.
  std::vector<std::string> Notices() const override;

  const helpers::Url& api() const { return api_; }

 private:
  using Page = ResultPage;
  common::Result<Page> NextSearch(const helpers::Params& params) const;

  helpers::Url api_;
  helpers::Limits limits_;
  // The last search stopped at the page cap with more pages to come and fewer results than asked.
  bool capped_ = false;
  std::size_t capped_count_ = 0;
};

// The provider over the public endpoint.
std::unique_ptr<UnofficialDuckDuckGo> NewUnofficialDuckDuckGo();

}  // namespace skelvane::provider
