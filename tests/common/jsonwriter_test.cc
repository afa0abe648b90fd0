/*
 * Tests JSON text output. AppendJsonString quotes text with the default HTML-safe escapes or with
 * JsonEscapes::kMinimal. AppendJsonNumber writes the shortest form that strtod reads back as the
 * same double. JsonWriter builds one compact document from begin, key and value calls made in
 * order. Finish returns an error for a non-finite number, while calls that break the nesting stop
 * the program with status 2.
 */
#include "common/jsonwriter.h"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Fails the test whenever AppendJsonNumber refuses the value, which the non-finite test shows
// happens for NaN.
std::string JsonNumber(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(out, v));
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"fish & chips <b>", R"("fish \u0026 chips \u003cb\u003e")"},
      {"q\"uote\\back", R"("q\"uote\\back")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      // Invalid UTF-8: each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.want;
}

TEST(JsonStringTest, MinimalEscapesLeaveWhatOnlyHtmlNeeds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"fish & chips <b>", R"("fish & chips <b>")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\""},
      // What JSON itself needs is escaped as in the HTML-safe form.
      {std::string("q\"\\\n\x00\x1f\x7f", 7), "\"q\\\"\\\\\\n\\u0000\\u001f\x7f\""},
      {"a\xff\xe2\x82", R"("a\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in, JsonEscapes::kMinimal);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Plain decimal is used from 1e-6 up to just below 1e21, exponent form outside that range. A
// positive exponent carries "+" and neither sign has leading zeros. Each output is parsed back
// with strtod and must give the input exactly.
TEST(JsonNumberTest, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.25e21, "-1.25e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-0.0123, "-0.0123"},
  };
  for (const Case& c : cases) {
    const std::string got = JsonNumber(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.in) << got;
  }
}

// Members keep insertion order ("z" before "a"), no whitespace is written, and strings get the
// HTML-safe escapes.
TEST(JsonWriterTest, NestedStructureIsCompactAndOrdered) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("z");
  w.String("<a>");
  w.Key("a");
  w.BeginArray();
  w.Number(1.5);
  w.Int(-7);
  w.Bool(true);
  w.Null();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  Result<std::string> got = w.Finish();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"([{"z":"\u003ca\u003e","a":[1.5,-7,true,null,[]],"e":{}},{}])");
}

// A lone scalar is a complete document.
TEST(JsonWriterTest, TopLevelScalar) {
  JsonWriter w;
  w.Null();
  EXPECT_EQ(*w.Finish(), "null");
}

// The bad value does not stop the later calls; the document fails only at Finish. A refused
// AppendJsonNumber appends nothing, leaving "x" as it was.
TEST(JsonWriterTest, NonFiniteNumberFailsTheDocument) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginArray();
    w.Number(v);
    w.EndArray();
    Result<std::string> got = w.Finish();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
  std::string out = "x";
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(out, "x");
}

// Misuse is a panic with exit status 2: a value inside an object without a preceding Key, or
// Finish with an array still open.
TEST(JsonWriterDeathTest, MisuseStopsTheProgram) {
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.BeginObject();
        w.String("no key");
      },
      testing::ExitedWithCode(2), "panic: json: object member without a key");
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.BeginArray();
        (void)w.Finish();
      },
      testing::ExitedWithCode(2), "panic: json: unfinished document");
}

}  // namespace
}  // namespace common
