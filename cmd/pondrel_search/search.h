// The web search command: reads a query and a result limit, prints the results as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "skelvane/provider/provider.h"

namespace pondrel_search {

// One printed result.
struct SearchResult {
  std::string Title;
  std::string Link;
  std::string Snippet;
};

inline constexpr std::int64_t kDefaultLimit = 10;

// The first `limit` results for `query` from the public endpoint.
common::Result<std::vector<SearchResult>> PerformSearch(std::string_view query, std::int64_t limit);

// The same over a given provider; the provider's remarks for the user (see Provider::Notices) go
// to `notices` when given.
common::Result<std::vector<SearchResult>> PerformSearch(
    std::unique_ptr<skelvane::provider::Provider> provider, std::string_view query,
    std::int64_t limit, std::vector<std::string>* notices = nullptr);

// A decimal integer with an optional sign, within the range of a signed 64-bit integer; nothing
// for any other text.
std::optional<std::int64_t> ParseLimit(std::string_view text);

// The compact JSON array of the results and a line end; "null" and a line end for none.
std::string RenderResults(const std::vector<SearchResult>& results);

// What one run of the command prints and its exit status.
struct Outcome {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

using ProviderFactory = std::function<std::unique_ptr<skelvane::provider::Provider>()>;

// The whole command for the arguments (program name first), with providers from `make_provider`.
Outcome Run(const std::vector<std::string>& args, const ProviderFactory& make_provider);

// The program: Run, then its standard error and its standard output written out, and standard
// output closed. A failure to write or close standard output ends it with "Write error: <cause>"
// on standard error and status 1. Returns the exit status.
int Main(const std::vector<std::string>& args, const ProviderFactory& make_provider);

}  // namespace pondrel_search
