// A small HTTP/1.1 server on 127.0.0.1 for tests: one request per connection, answered by a
// handler that writes the raw response (so it can cut a body short or send it slowly).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/listener.h"

namespace draventa::httptest {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // Writes all of `data`; false when the peer is gone.
  bool Send(std::string_view data) { return testing_support::SendRaw(fd_, data); }
  // Reads and drops what the peer sends until it closes the connection.
  void WaitForClose() {
    char buf[4096];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }
  // A whole response with a declared length.
  bool Respond(std::string_view status, std::string_view body,
               std::string_view extra_headers = "") {
    std::string head = "HTTP/1.1 ";
    head.append(status);
    head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head.append(extra_headers);
    head += "Connection: close\r\n\r\n";
    return Send(head) && Send(body);
  }

 private:
  int fd_;
};

class TestServer {
 public:
  using Handler = std::function<void(const HttpRequest&, Connection&)>;

  // Listens on an ephemeral port at once; serves until destroyed.
  explicit TestServer(Handler handler)
      : handler_(std::move(handler)),
        listener_([this](int fd, const std::atomic<bool>&) { Serve(fd); }) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.path);
    return out;
  }

 private:
  // Serves one connection; the listener closes it afterwards.
  void Serve(int fd) {
    HttpRequest request;
    if (ReadRequest(fd, request)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      Connection connection(fd);
      handler_(request, connection);
    }
    ::shutdown(fd, SHUT_WR);
  }

  static bool ReadRequest(int fd, HttpRequest& request) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    size_t line_end = data.find("\r\n");
    std::string line = data.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    for (;;) {
      size_t end = data.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string header = data.substr(pos, end - pos);
      size_t colon = header.find(':');
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value_start = header.find_first_not_of(' ', colon + 1);
      request.headers[name] = value_start == std::string::npos ? "" : header.substr(value_start);
      pos = end + 2;
    }
    return true;
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  testing_support::LoopbackListener listener_;  // last: its thread uses the members above
};

}  // namespace draventa::httptest
