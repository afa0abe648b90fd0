/*
 * Tests the JSON line logger by capturing every record it emits. A record opens with its level and
 * keeps the chained fields in call order. It then adds the local time and finally the message, and
 * ends in a newline. Fatal and Panic write through Default to standard error and end the process.
 */
#include "common/jsonlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace common::jsonlog {
namespace {

using ::testing::MatchesRegex;

// Local time to the second with its offset, "Z" at offset zero.
constexpr const char* kTime =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})";

// Stores each emitted line, its trailing newline included, so the patterns can match whole
// records.
class Capture {
 public:
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
  std::vector<std::string> lines;
};

TEST(JSONLogTest, RecordLayout) {
  Capture c;
  c.logger.Debug()
      .Str("url", "http://x/a")
      .Int("n", -5)
      .Uint("u", 7)
      .Bool("ok", true)
      .Float("f", 0.25)
      .Err(Error("boom"))
      .Msg("downloading");
  c.logger.Info().Str("file", "a").Send();
  // An empty message is dropped like a missing one: the third pattern has no "message" key.
  c.logger.Trace().Msg("");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_THAT(c.lines[0],
              MatchesRegex(std::string(R"(\{"level":"debug","url":"http://x/a","n":-5,"u":7,)"
                                       R"("ok":true,"f":0\.25,"error":"boom","time":")") +
                           kTime +
                           R"(","message":"downloading"\})"
                           "\n"));
  EXPECT_THAT(c.lines[1],
              MatchesRegex(std::string(R"(\{"level":"info","file":"a","time":")") + kTime +
                           R"("\})"
                           "\n"));
  EXPECT_THAT(c.lines[2], MatchesRegex(std::string(R"(\{"level":"trace","time":")") + kTime +
                                       R"("\})"
                                       "\n"));
}

TEST(JSONLogTest, EscapesTexts) {
  Capture c;
  // The lone FF becomes one replacement character and the truncated E2 82 two more, so three in
  // all, as the cleaned text below shows.
  const std::string nasty = "q\"b\\s/\n\r\t\b\f\x01\x1f<&>\u00E9\u2028\xFF\xE2\x82";
  c.logger.Warn().Str(nasty, nasty).Msg(nasty);
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  // Unlike the HTML-safe writer form, the logger leaves the slash and "<&>" unescaped.
  EXPECT_NE(line.find(R"("q\"b\\s/\n\r\t\b\f\u0001\u001f<&>)"), std::string::npos) << line;
  auto parsed = nlohmann::ordered_json::parse(line);
  const std::string cleaned = "q\"b\\s/\n\r\t\b\f\x01\x1f<&>\u00E9\u2028\uFFFD\uFFFD\uFFFD";
  EXPECT_EQ(parsed["level"], "warn");
  EXPECT_EQ(parsed[cleaned], cleaned);
  EXPECT_EQ(parsed["message"], cleaned);
}

TEST(JSONLogDeathTest, FatalWritesToStandardErrorAndExits) {
  EXPECT_EXIT(Default().Fatal().Str("k", "v").Msg("bye"), ::testing::ExitedWithCode(1),
              std::string(R"(^\{"level":"fatal","k":"v","time":")") + kTime +
                  R"(","message":"bye"\}
$)");
  // The offset of the local time zone.
  EXPECT_EXIT(
      {
        setenv("TZ", "<+0530>-5:30", 1);
        tzset();
        Default().Fatal().Send();
      },
      ::testing::ExitedWithCode(1), R"("time":"[-0-9]{10}T[:0-9]{8}\+05:30"\})");
  // Panic still writes its JSON record first, then a plain "panic: " line, and exits with 2
  // instead of 1.
  EXPECT_EXIT(Default().Panic().Msg("broken"), ::testing::ExitedWithCode(2),
              R"("level":"panic".*"message":"broken"\}
panic: broken
$)");
}

}  // namespace
}  // namespace common::jsonlog
