#include "skelvane/helpers/url.h"

#include <string>

#include <gtest/gtest.h>

namespace skelvane::helpers {
namespace {

TEST(UrlTest, TextFormRoundTripsAndEscapesWhatItMust) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"https://example.org/", "https://example.org/"},
      {"https://html.duckduckgo.com/html/?q=fish+%26+chips", "https://html.duckduckgo.com/html/?q=fish+%26+chips"},
      // The redirect form of the saved pages: no scheme, the query kept byte for byte.
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.accuweather.com%2Fen&rut=2fcb",
       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.accuweather.com%2Fen&rut=2fcb"},
      {"HTTPS://Example.org/a b", "https://Example.org/a%20b"},  // scheme lower-cased, blank escaped
      {"https://example.org/caf\xc3\xa9", "https://example.org/caf%C3%A9"},
      {"https://example.org/a%2Fb/c", "https://example.org/a%2Fb/c"},  // original escapes kept
      {"https://example.org/?q=a b", "https://example.org/?q=a b"},    // the query is not touched
      {"https://example.org/p#frag ment", "https://example.org/p#frag%20ment"},
      {"https://example.org/p#", "https://example.org/p"},
      {"https://example.org?", "https://example.org?"},
      {"https://example.org/a?b?", "https://example.org/a?b?"},
      {"http://user:pa%20ss@host:8080/p", "http://user:pa%20ss@host:8080/p"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"https:/path", "https:/path"},
      {"/relative/path?x=1", "/relative/path?x=1"},
      {"relative", "relative"},
  };
  for (const Case& c : cases) {
    common::Result<Url> u = Url::Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->String(), c.want) << c.in;
  }
}

TEST(UrlTest, TextFormParsesBackToTheSameLink) {
  // A path that starts with "//" in a link without a host must not print as a link to a host, and
  // a raw byte above 0x7F in an IPv6 zone must print in a form that parses.
  struct Case {
    std::string in;
    std::string want;
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {"/%2Fevil.example/x y", "/%2Fevil.example/x%20y", "", "//evil.example/x y"},
      {"http:/%2Fevil.example/x y", "http:/%2Fevil.example/x%20y", "", "//evil.example/x y"},
      {"/%2F%2Fa b", "/%2F/a%20b", "", "///a b"},
      {"http://[fe80::1%25\xc3\xa9]/", "http://[fe80::1%25%C3%A9]/", "[fe80::1%\xc3\xa9]", "/"},
      {"http://[fe80::1%25%C3%A9]/", "http://[fe80::1%25%C3%A9]/", "[fe80::1%\xc3\xa9]", "/"},
      // A colon in the first segment of a relative path is escaped, not hidden behind "./".
      {"du%3A\xce/x", "du%3A%CE/x", "", "du:\xce/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    common::Result<Url> u = Url::Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->String(), c.want);
    common::Result<Url> back = Url::Parse(u->String());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->path, c.path);
    EXPECT_EQ(back->String(), c.want);
  }
}

TEST(UrlTest, PartsOfAnAbsoluteAddress) {
  common::Result<Url> u = Url::Parse("https://a:b@Host.example:8443/x%20y/z?k=v&w#top");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->name, "a");
  EXPECT_EQ(u->user->password, "b");
  EXPECT_EQ(u->host, "Host.example:8443");
  EXPECT_EQ(u->path, "/x y/z");
  EXPECT_EQ(u->raw_query, "k=v&w");
  EXPECT_EQ(u->fragment, "top");
}

TEST(UrlTest, MalformedReferencesFail) {
  const char* cases[] = {
      "https://exa mple.org/",  // blank in the host
      "http://host:port/",      // port not a number
      "http://[::1/x",          // unclosed IPv6 literal
      "http://ex%41mple.org/",  // %-escaped ASCII in a host
      "https://example.org/%zz",
      "https://example.org/%4",
      ":no-scheme",
      "1a:b",  // a relative path whose first segment holds a colon
      "https://example.org/\x01",
      "https://example.org/#%zz",
  };
  for (const char* c : cases) EXPECT_FALSE(Url::Parse(c).ok()) << c;
}

TEST(QueryEscapeTest, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("fish & chips"), "fish+%26+chips");
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a=b/c?d+e%"), "a%3Db%2Fc%3Fd%2Be%25");
  EXPECT_EQ(QueryEscape("caf\xc3\xa9"), "caf%C3%A9");
}

}  // namespace
}  // namespace skelvane::helpers
