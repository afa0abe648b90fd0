// A small HTTP/1.1 server on 127.0.0.1 for tests: it answers each request through a handler and
// records every request it receives.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/listener.h"

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on an ephemeral port of 127.0.0.1 at once; serves until destroyed.
  explicit HttpServer(Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  std::vector<HttpRequest> requests() const;

 private:
  void HandleConnection(int fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  testing_support::LoopbackListener listener_;  // last: its thread uses the members above
};

}  // namespace testsupport
