#include "skelvane/helpers/request.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"

namespace skelvane::helpers {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      common::Panic("http: the HTTP client could not be initialised");
    }
  });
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

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;  // makes the transfer fail
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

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
                                    const Url& address) {
  GlobalInit();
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

common::Result<Document> RequestHTML(std::string_view method, const Url& address) {
  const Headers headers = {{"accept", std::string(kAccept)},
                           {"user-agent", std::string(kUserAgent)}};
  ASSIGN_OR_RETURN(std::string body, Request(method, headers, address));
  return Document::Parse(std::move(body));
}

}  // namespace skelvane::helpers
