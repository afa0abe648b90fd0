#include "skelvane/helpers/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/strings.h"

namespace skelvane::helpers {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global set-up, done once per process (safe from several threads); a failure is kept,
// as trying again would fail the same way.
bool GlobalInit() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return done;
}

// "user-agent" -> "User-Agent".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// The host name of an address without port or IPv6 brackets.
std::string_view HostName(const Url& url) {
  std::string_view host = url.host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Requests to the machine itself never go through a proxy.
bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  for (const char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// The state of one request, shared with the client's callbacks.
struct Sink {
  std::string body;
  bool too_large = false;

  Limits limits;
  Clock::time_point start = Clock::now();
  bool connected = false;         // a connection is up (the connect limit no longer applies)
  Clock::time_point last_byte{};  // when the last byte arrived, or the connection came up
  std::string timed_out;          // why the request was stopped, when a limit stopped it
};

std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  sink->last_byte = Clock::now();
  if (sink->body.size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, n);
  return n;
}

std::size_t Header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Sink*>(user)->last_byte = Clock::now();
  return size * count;
}

// Called once a connection is up (for each request of a redirect chain), before the request goes.
int Connected(void* user, char*, char*, int, int) {
  auto* sink = static_cast<Sink*>(user);
  sink->connected = true;
  sink->last_byte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called often during the transfer and about once a second while nothing moves; a non-zero
// answer stops the transfer.
int CheckTime(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  const Clock::time_point now = Clock::now();
  if (now - sink->start >= sink->limits.total) {
    sink->timed_out = "page not received within " + FormatSeconds(sink->limits.total);
    return 1;
  }
  if (sink->connected && now - sink->last_byte >= sink->limits.stall) {
    sink->timed_out = "no data received for " + FormatSeconds(sink->limits.stall);
    return 1;
  }
  return 0;
}

}  // namespace

std::string FormatSeconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return common::Sprintf("%lld s", ms / 1000);
  std::string text = common::Sprintf("%lld.%03lld", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

std::string ParamsRender(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

common::Result<std::string> Request(std::string_view method, const Headers& headers,
                                    const Url& address, const Limits& limits) {
  const std::string url = address.String();
  std::string op;
  if (!method.empty()) {
    op.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(method[0]))));
    for (const char c : method.substr(1)) {
      op.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  const auto fail = [&](std::string_view message) {
    return common::Error(op + " " + common::Quote(url) + ": " + std::string(message));
  };

  if (!GlobalInit()) return fail("the HTTP client could not be initialised");
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be created");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, SlistFree> list;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (!add_header(CanonicalHeaderName(name) + ": " + value)) return fail("out of memory");
  }
  // The body travels without a content type, and without waiting for "100 Continue".
  if (!add_header("Content-Type:") || !add_header("Expect:")) return fail("out of memory");

  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.limits = limits;
  const std::string body(kRequestBody);
  bool set_ok =
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long long>(1, limits.connect.count()))) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Connected) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckTime) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Write) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  const std::string method_text(method);
  if (set_ok && method != "POST") {
    set_ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str()) == CURLE_OK;
  }
  // Without a proxy setting of its own, the client takes the proxy variables of the environment.
  if (set_ok && IsLoopback(HostName(address))) {
    set_ok = curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
  }
  if (!set_ok) return fail("the request could not be set up");

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.too_large) {
      return fail(common::Sprintf("response body larger than %zu bytes", kMaxBodyBytes));
    }
    if (!sink.timed_out.empty()) return fail(sink.timed_out);
    // The client's own connect limit is the only other time limit of the request.
    if (rc == CURLE_OPERATION_TIMEDOUT && !sink.connected) {
      return fail("connection not established within " + FormatSeconds(limits.connect));
    }
    return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return fail("no response status");
  }
  if (status < 200 || status > 299) {
    return common::Error(common::Sprintf("unexpected status code: %ld", status));
  }
  return std::move(sink.body);
}

common::Result<Document> RequestHTML(std::string_view method, const Url& address,
                                     const Limits& limits) {
  const Headers headers = {{"accept", std::string(kAccept)},
                           {"user-agent", std::string(kUserAgent)}};
  ASSIGN_OR_RETURN(std::string body, Request(method, headers, address, limits));
  return Document::Parse(std::move(body));
}

}  // namespace skelvane::helpers
