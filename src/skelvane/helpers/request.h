// Sending search requests and rendering their query parameters.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "skelvane/helpers/html.h"
#include "skelvane/helpers/url.h"

namespace skelvane::helpers {

// Query parameters or request headers: a table from name to value.
using Params = std::map<std::string, std::string>;
using Headers = std::map<std::string, std::string>;

// The fixed headers of every page request.
inline constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Ubuntu "
    "Chromium/83.0.4103.61 Chrome/83.0.4103.61 Safari/537.36";

// The body of every request, whatever the query (the query travels in the address). It is sent
// without a content type.
inline constexpr std::string_view kRequestBody = "q=test&b=";

// The largest response body read into memory (a results page is some tens of kilobytes); a longer
// one fails the request.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

// Time limits of one request. A request fails with a clear message when connecting (name lookup,
// TCP and TLS handshakes) takes longer than `connect`, when no byte arrives for `stall` once
// connected, or when the whole request, redirects included, takes longer than `total`. The
// defaults are the program's own; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{30'000};
  std::chrono::milliseconds total{60'000};
};

// "key=value" pairs joined by "&", each side escaped as a query component (see QueryEscape); the
// pairs come in the table's order. An empty table gives the empty text.
std::string ParamsRender(const Params& params);

// Sends one request with the fixed body and the given headers (names in any case; they travel in
// canonical form such as "User-Agent"). HTTPS certificates are checked against the system's trust
// store, up to 10 redirects are followed, proxies come from the environment (never for the local
// host), and `limits` bound the time it may take. A status from 200 to 299 gives the whole body;
// any other fails with "unexpected status code: <status>"; failures to send or read give the HTTP
// client's message in the form `Post "address": message`.
common::Result<std::string> Request(std::string_view method, const Headers& headers,
                                    const Url& address, const Limits& limits = Limits());

// Request with the two fixed headers, the body parsed as an HTML5 document.
common::Result<Document> RequestHTML(std::string_view method, const Url& address,
                                     const Limits& limits = Limits());

// "30 s", "0.25 s": a duration as written in messages.
std::string FormatSeconds(std::chrono::milliseconds d);

}  // namespace skelvane::helpers
