/*
 * Turns the command's arguments into one printed JSON document of web search results. Run reads
 * the query and an optional limit, then PerformSearch builds a skelvane client over the provider
 * that the factory returns and copies each result's title, link text and description into a
 * SearchResult. RenderResults writes those as JSON. Main then writes standard error before
 * standard output and closes standard output, so a failed write or close replaces the exit status
 * with 1.
 */
#include "search.h"

#include <unistd.h>

#include <charconv>
#include <exception>
#include <utility>

#include "common/io.h"
#include "common/jsonwriter.h"
#include "skelvane/skelvane.h"

namespace pondrel_search {

common::Result<std::vector<SearchResult>> PerformSearch(
    std::unique_ptr<skelvane::provider::Provider> provider, std::string_view query,
    std::int64_t limit, std::vector<std::string>* notices) {
  // Any abnormal stop inside the search (such as running out of memory on a huge page) ends it
  // like the search's own abnormal stops, without results.
  try {
    skelvane::Skelvane client = skelvane::New(std::move(provider));
    ASSIGN_OR_RETURN(skelvane::provider::Results found, client.Search(query, limit));
    // Reached only when the search succeeded: on an error ASSIGN_OR_RETURN has already returned,
    // leaving `notices` as the caller passed it.
    if (notices != nullptr) *notices = client.Notices();
    std::vector<SearchResult> out;
    out.reserve(found.size());
    for (const skelvane::provider::Result& r : found) {
      out.push_back({r.Title, r.Link.String(), r.Description});
    }
    return out;
  } catch (const std::exception&) {
    // Every std::exception becomes the provider's unavailable error, which Run reports as "Search
    // error: ..." with status 1.
    return skelvane::provider::ErrUnavailable();
  }
}

common::Result<std::vector<SearchResult>> PerformSearch(std::string_view query, std::int64_t limit) {
  return PerformSearch(skelvane::provider::NewUnofficialDuckDuckGo(), query, limit);
}

std::optional<std::int64_t> ParseLimit(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Empty text and a lone sign such as "+" are rejected here, since from_chars would read no
  // digits.
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A magnitude past the unsigned 64-bit range makes from_chars report an error, so
  // "18446744073709551616" gives nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is 2^63, that is kMax + 1, so INT64_MIN is returned
    // directly; negating it as a signed value would overflow.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string RenderResults(const std::vector<SearchResult>& results) {
  common::JsonWriter w;
  if (results.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SearchResult& r : results) {
      w.BeginObject();
      w.Key("Title");
      w.String(r.Title);
      w.Key("Link");
      w.String(r.Link);
      w.Key("Snippet");
      w.String(r.Snippet);
      w.EndObject();
    }
    w.EndArray();
  }
  // Texts only: the document cannot hold an unsupported value.
  std::string out = std::move(w.Finish()).value();
  out.push_back('\n');
  return out;
}

Outcome Run(const std::vector<std::string>& args, const ProviderFactory& make_provider) {
  Outcome outcome;
  if (args.size() < 2) {
    outcome.status = 1;
    outcome.err = "Usage: pondrel_search <query>[limit]\n";
    return outcome;
  }
  const std::string& query = args[1];
  const std::int64_t limit =
      args.size() > 2 ? ParseLimit(args[2]).value_or(kDefaultLimit) : kDefaultLimit;
  std::vector<std::string> notices;
  common::Result<std::vector<SearchResult>> results =
      PerformSearch(make_provider(), query, limit, &notices);
  if (!results.ok()) {
    outcome.status = 1;
    outcome.err = "Search error: " + results.error().message() + "\n";
    return outcome;
  }
  // Notices reach standard error only after a successful search, one per line.
  for (const std::string& line : notices) outcome.err += line + "\n";
  outcome.out = RenderResults(*results);
  return outcome;
}

int Main(const std::vector<std::string>& args, const ProviderFactory& make_provider) {
  const Outcome outcome = Run(args, make_provider);
  // Nowhere to report a failure to write standard error.
  (void)common::WriteAll(STDERR_FILENO, outcome.err);
  common::Status written = common::WriteAll(STDOUT_FILENO, outcome.out);
  // Standard output is closed only when the whole write succeeded, so a failure at close is caught
  // and reported as well.
  if (written.ok()) written = common::CloseStandardOutput();
  if (!written.ok()) {
    (void)common::WriteAll(STDERR_FILENO, "Write error: " + written.error().message() + "\n");
    return 1;
  }
  return outcome.status;
}

}  // namespace pondrel_search
