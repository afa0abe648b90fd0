/*
 * Checks the HTTP helpers against servers run inside the test process. The cases cover the form
 * body and headers each request carries, the accepted status range, redirects and their limit,
 * proxy choice from the environment, the body size cap and three separate time limits. HttpServer
 * records every request it receives, so a case can inspect method, target, headers and body
 * afterwards; RawServer hands a handler the bare socket to misbehave on. ScopedEnv and
 * FullListener set up an environment variable or an unanswered connection, and each undoes its
 * change in its destructor.
 */
#include "skelvane/helpers/request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skelvane/helpers/selector.h"
#include "skelvane/testsupport/http_server.h"
#include "skelvane/testsupport/raw_server.h"
#include "testing/listener.h"

namespace skelvane::helpers {
namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds an absolute URL on the given server from a path and query; a parse failure is reported
// through EXPECT_TRUE.
Url At(const HttpServer& server, std::string_view path_and_query) {
  common::Result<Url> u = Url::Parse(server.BaseUrl() + std::string(path_and_query));
  EXPECT_TRUE(u.ok());
  return *u;
}

// Keys come out sorted and spaces become '+', so the order of the pairs does not matter. An empty
// value keeps its '=', and no pairs render as "".
TEST(ParamsRenderTest, EscapesKeysAndValues) {
  EXPECT_EQ(ParamsRender({}), "");
  EXPECT_EQ(ParamsRender({{"q", "fish & chips"}}), "q=fish+%26+chips");
  EXPECT_EQ(ParamsRender({{"q", "a"}, {"s", "30"}, {"a b", "x=y"}, {"empty", ""}}),
            "a+b=x%3Dy&empty=&q=a&s=30");
}

// Whatever query the URL carries, the POST body is the fixed form "q=test&b=" of 9 bytes, sent
// with Content-Length but with no Content-Type or Expect header.
TEST(RequestTest, SendsTheFixedBodyAndHeadersWithoutContentType) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, "<p>hello</p>", {}}; });
  common::Result<Document> doc = RequestHTML("POST", At(server, "/html/?q=fish+%26+chips"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(Text(doc->root()), "hello");

  // Exactly one recorded request shows that nothing was retried or sent ahead of the real request.
  const std::vector<HttpRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/html/");
  EXPECT_EQ(r.query, "q=fish+%26+chips");
  EXPECT_EQ(r.body, "q=test&b=");
  EXPECT_EQ(r.Header("Content-Length"), "9");
  EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.Header("Expect"), std::nullopt);
  EXPECT_EQ(r.Header("Accept"), std::string(kAccept));
  EXPECT_EQ(r.Header("User-Agent"), std::string(kUserAgent));
  // Header names travel in canonical form.
  bool canonical = false;
  // The raw header list is scanned for the exact spelling, so this holds however Header() compares
  // names.
  for (const auto& [name, value] : r.headers) canonical = canonical || name == "User-Agent";
  EXPECT_TRUE(canonical);
}

// Every 2xx code passes the body through; any other ends in an error that names the code, e.g.
// "unexpected status code: 404".
TEST(RequestTest, StatusOutsideTheSuccessRangeFails) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{202, true}, Case{299, true}, Case{404, false},
                       Case{500, false}}) {
    // Each case starts its own server, destroyed at the end of the iteration, so the handler's
    // reference to c never outlives c.
    HttpServer server([&](const HttpRequest&) { return HttpResponse{c.status, "body", {}}; });
    common::Result<std::string> body = Request("POST", {}, At(server, "/html/"));
    if (c.ok) {
      ASSERT_TRUE(body.ok()) << c.status;
      EXPECT_EQ(*body, "body");
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().message(), "unexpected status code: " + std::to_string(c.status));
    }
  }
}

TEST(RequestTest, FollowsRedirects) {
  HttpServer server([](const HttpRequest& r) {
    if (r.path == "/moved") return HttpResponse{302, "", {{"Location", "/html/?page=2"}}};
    if (r.path == "/kept") return HttpResponse{307, "", {{"Location", "/html/?page=3"}}};
    return HttpResponse{200, "final " + r.method + " " + r.body, {}};
  });
  // 302 turns the POST into a GET without a body, as browsers do; 307 keeps both.
  common::Result<std::string> moved = Request("POST", {}, At(server, "/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, "final GET ");
  common::Result<std::string> kept = Request("POST", {}, At(server, "/kept"));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, "final POST q=test&b=");
  // Four requests reach the server, the two originals and one per redirect, and each redirect
  // target arrives exactly as given in Location.
  const std::vector<HttpRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/html/?page=2");
  EXPECT_EQ(reqs[3].target, "/html/?page=3");
}

// A redirect to itself: the first request plus ten followed redirects make 11, after which the
// error names the method as "Post" and the original URL.
TEST(RequestTest, StopsAfterTenRedirects) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{302, "", {{"Location", "/loop"}}}; });
  common::Result<std::string> body = Request("POST", {}, At(server, "/loop"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), StartsWith("Post \"" + server.BaseUrl() + "/loop\": "));
  EXPECT_EQ(server.requests().size(), 11u);
}

// The inner scope destroys the server so that nothing listens on its port; the error still begins
// with the method and the full URL.
TEST(RequestTest, TransportFailuresNameTheRequest) {
  int port;
  {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    port = gone.port();
  }
  const Url closed = *Url::Parse("http://127.0.0.1:" + std::to_string(port) + "/html/?q=x");
  common::Result<std::string> body = Request("POST", {}, closed);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(),
              StartsWith("Post \"http://127.0.0.1:" + std::to_string(port) + "/html/?q=x\": "));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any earlier value before overwriting it, so the destructor can restore it, or unset the
  // variable when there was none.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// With http_proxy set and no_proxy empty, a host name that cannot resolve still succeeds, because
// only the proxy is contacted; the proxy receives the absolute URL as the request target.
TEST(RequestTest, ProxyComesFromTheEnvironmentExceptForTheLocalHost) {
  HttpServer proxy([](const HttpRequest& r) { return HttpResponse{200, "via proxy", {}}; });
  const ScopedEnv env("http_proxy", proxy.BaseUrl());
  const ScopedEnv no_proxy("no_proxy", "");
  // A remote address goes through the proxy (no name lookup or connection of our own).
  common::Result<std::string> remote =
      Request("POST", {}, *Url::Parse("http://search.example.invalid/html/?q=x"));
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  EXPECT_EQ(*remote, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://search.example.invalid/html/?q=x");
  EXPECT_EQ(proxy.requests()[0].body, "q=test&b=");

  // The machine itself is reached directly.
  HttpServer direct([](const HttpRequest&) { return HttpResponse{200, "direct", {}}; });
  common::Result<std::string> local = Request("POST", {}, At(direct, "/html/"));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(*local, "direct");
  // The count staying at 1 shows the loopback request bypassed the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A body just one byte over kMaxBodyBytes is enough to fail the request.
TEST(RequestTest, OversizedBodyFails) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{200, std::string(kMaxBodyBytes + 1, 'x'), {}};
  });
  common::Result<std::string> body = Request("POST", {}, At(server, "/html/"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), HasSubstr("response body larger than"));
}

// Whole seconds print without a fraction and others with just the digits they need: 250 ms prints
// "0.25 s" and 1500 ms "1.5 s".
TEST(FormatSecondsTest, WholeAndFractionalSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(FormatSeconds(milliseconds(30000)), "30 s");
  EXPECT_EQ(FormatSeconds(milliseconds(60000)), "60 s");
  EXPECT_EQ(FormatSeconds(milliseconds(250)), "0.25 s");
  EXPECT_EQ(FormatSeconds(milliseconds(1500)), "1.5 s");
}

// A listening socket that never accepts, its queue filled, so that a further connection attempt
// gets no answer at all.
class FullListener {
 public:
  // Three non-blocking connects fill the zero-length backlog; their results are ignored because
  // they may still be in progress, and the pause lets them settle before any request is made.
  FullListener() : socket_(/*backlog=*/0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(socket_.port()));
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (const int filler : fillers_) ::close(filler);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(socket_.port()); }

 private:
  testing_support::ListeningSocket socket_;  // closed after the fillers
  int fillers_[3] = {-1, -1, -1};
};

// Each time limit stops a request to a server that misbehaves in its own way, with a message that
// names the request and the limit; a slow page within the limits still arrives whole.
TEST(RequestTest, TimeLimits) {
  using std::chrono::milliseconds;
  using testsupport::RawServer;
  // Reads and discards whatever the client sends until the connection closes, never answering; on
  // https the TLS handshake therefore never completes.
  const auto silent = [](int fd, const std::atomic<bool>& stopping) {
    testsupport::DrainUntilClosed(fd, stopping);
  };
  const std::string page = "<p>slow but steady</p>";
  // Sends complete headers at once, then the page in pieces with gap between them, so data keeps
  // flowing while the page as a whole is slow; capturing page by reference works because page
  // outlives every server here.
  const auto trickle = [&](milliseconds gap) {
    return [&page, gap](int fd, const std::atomic<bool>& stopping) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
      if (testing_support::SendRaw(fd, head)) testsupport::Trickle(fd, page, gap, stopping);
      testsupport::DrainUntilClosed(fd, stopping);
    };
  };
  struct Case {
    std::string name;
    RawServer::Handler handler;
    std::string scheme;
    Limits limits;
    std::string error;  // empty: the page arrives
  };
  // As the cases show, Limits is given as connection, idle read, then whole page, and each failing
  // case shortens only the limit it expects to trip.
  const milliseconds short_limit(300);
  const milliseconds long_limit(20000);
  const std::vector<Case> cases = {
      {"accepts and never answers", silent, "http", {long_limit, short_limit, long_limit},
       "no data received for 0.3 s"},
      {"never completes TLS", silent, "https", {short_limit, long_limit, long_limit},
       "connection not established within 0.3 s"},
      {"trickles past the page limit", trickle(milliseconds(100)), "http",
       {long_limit, long_limit, milliseconds(1200)}, "page not received within 1.2 s"},
      {"trickles within the limits", trickle(milliseconds(10)), "http",
       {long_limit, short_limit, long_limit}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each server lives for one case only, so a misbehaving handler cannot affect the next case.
    RawServer server(c.handler);
    const std::string url = server.BaseUrl(c.scheme) + "/html/?q=x";
    const auto start = std::chrono::steady_clock::now();
    common::Result<std::string> body = Request("POST", {}, *Url::Parse(url), c.limits);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(*body, page);
      continue;
    }
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "Post \"" + url + "\": " + c.error);
    // Stopped by the limit, not by some later one.
    EXPECT_LT(took, milliseconds(10000));
  }

  // Connecting to a listener whose queue is full gets no answer at all.
  FullListener full;
  const std::string url = full.BaseUrl() + "/html/";
  // Only the connection limit is short, so the 0.3 s message shows that the connect attempt itself
  // timed out.
  common::Result<std::string> body =
      Request("POST", {}, *Url::Parse(url), {short_limit, long_limit, long_limit});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(),
            "Post \"" + url + "\": connection not established within 0.3 s");
}

}  // namespace
}  // namespace skelvane::helpers
