/*
 * Implements the test HTTP server, which serves one request per connection. Each connection gets a
 * five-second receive timeout; the request head and body are read and parsed into an HttpRequest,
 * recorded under mu_ and passed to the handler. The handler's response goes back with
 * Content-Length and Connection: close, and the listener closes the socket once HandleConnection
 * returns. requests() returns a copy, so a test can read it while the listener thread keeps
 * appending.
 */
#include "skelvane/testsupport/http_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cstdlib>

namespace testsupport {
namespace {

// Compares ASCII header names without regard to case. Each byte goes through unsigned char first,
// because tolower on a negative char is undefined.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Gives the reason phrase for the status line; a code not listed gets "Status", so 503 is sent as
// "HTTP/1.1 503 Status".
std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)), listener_([this](int fd, const std::atomic<bool>&) {
        // Without this timeout, a client that never finishes its head would block recv, and with
        // it the listener thread and the destructor's join.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        HandleConnection(fd);
      }) {}

std::string HttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpServer::HandleConnection(int fd) {
  std::string data;
  char buf[8192];
  std::size_t head_end;
  // Reads until the blank line that ends the head. If the socket closes or times out first, the
  // request is dropped and never recorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  // The target lies between the first and last space, so "GET /a?b=1 HTTP/1.1" gives target
  // "/a?b=1", path "/a" and query "b=1".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                               : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
    if (EqualsIgnoreCase(line.substr(0, colon), "Content-Length")) {
      // The last Content-Length header wins. strtoul gives 0 for an unreadable value, which leaves
      // the body as whatever arrived with the head.
      content_length = std::strtoul(value.c_str(), nullptr, 10);
    }
  }
  req.body = data.substr(head_end + 4);
  // Bytes already read past the head count toward the body. Reading stops early if the peer closes
  // or the timeout expires.
  while (req.body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  const HttpResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                    std::string(Reason(resp.status)) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : resp.headers) {
    out += k + ": " + v + "\r\n";
    has_type = has_type || EqualsIgnoreCase(k, "Content-Type");
  }
  // Handlers get an HTML content type unless they set one themselves.
  if (!has_type) out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += resp.body;
  testing_support::SendRaw(fd, out);
}

}  // namespace testsupport
