#include "skelvane/helpers/request.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skelvane/helpers/selector.h"
#include "skelvane/testsupport/http_server.h"

namespace skelvane::helpers {
namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Url At(const HttpServer& server, std::string_view path_and_query) {
  common::Result<Url> u = Url::Parse(server.BaseUrl() + std::string(path_and_query));
  EXPECT_TRUE(u.ok());
  return *u;
}

TEST(ParamsRenderTest, EscapesKeysAndValues) {
  EXPECT_EQ(ParamsRender({}), "");
  EXPECT_EQ(ParamsRender({{"q", "fish & chips"}}), "q=fish+%26+chips");
  EXPECT_EQ(ParamsRender({{"q", "a"}, {"s", "30"}, {"a b", "x=y"}, {"empty", ""}}),
            "a+b=x%3Dy&empty=&q=a&s=30");
}

TEST(RequestTest, SendsTheFixedBodyAndHeadersWithoutContentType) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, "<p>hello</p>", {}}; });
  common::Result<Document> doc = RequestHTML("POST", At(server, "/html/?q=fish+%26+chips"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(Text(doc->root()), "hello");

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
  for (const auto& [name, value] : r.headers) canonical = canonical || name == "User-Agent";
  EXPECT_TRUE(canonical);
}

TEST(RequestTest, StatusOutsideTheSuccessRangeFails) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{202, true}, Case{299, true}, Case{404, false},
                       Case{500, false}}) {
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
  const std::vector<HttpRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/html/?page=2");
  EXPECT_EQ(reqs[3].target, "/html/?page=3");
}

TEST(RequestTest, StopsAfterTenRedirects) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{302, "", {{"Location", "/loop"}}}; });
  common::Result<std::string> body = Request("POST", {}, At(server, "/loop"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), StartsWith("Post \"" + server.BaseUrl() + "/loop\": "));
  EXPECT_EQ(server.requests().size(), 11u);
}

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
  const char* name_;
  std::optional<std::string> old_;
};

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
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(RequestTest, OversizedBodyFails) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{200, std::string(kMaxBodyBytes + 1, 'x'), {}};
  });
  common::Result<std::string> body = Request("POST", {}, At(server, "/html/"));
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().message(), HasSubstr("response body larger than"));
}

}  // namespace
}  // namespace skelvane::helpers
