/*
 * Builds each log record as one JSON object on one line: an Event opens it with the level, each
 * field method appends a comma, a quoted key and a value, and Msg adds the time and message,
 * closes the object and passes the line to the logger's sink. The default sink writes the line to
 * standard error. A fatal record then exits with status 1, and a panic record goes on to Panic.
 */
#include "common/jsonlog.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/fatal.h"
#include "common/io.h"
#include "common/jsonwriter.h"

namespace common::jsonlog {
namespace {

// One write per record, so that records of several threads do not interleave. A failure cannot
// be reported anywhere.
void WriteStderr(std::string_view line) { (void)WriteAll(STDERR_FILENO, line); }

// Local time to the second in RFC 3339 form: 2026-12-14T15:08:10+01:00, or ...Z at offset zero.
std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(stamp, n);
  // tm_gmtoff is the offset east of UTC in seconds: 3600 gives +01:00, and -19800 gives -05:30
  // through the sign and the absolute value.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    out += zone;
  }
  return out;
}

// A JSON string with the escapes JSON needs and no more.
void AppendString(std::string& out, std::string_view text) {
  AppendJsonString(out, text, JsonEscapes::kMinimal);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  // Reached only for a value outside the listed levels, which gets an empty name.
  return "";
}

Event::Event(const Logger& logger, Level level) : logger_(logger), level_(level) {
  line_ = "{\"level\":\"";
  line_ += LevelName(level);
  line_ += '"';
}

// Every key takes a leading comma, which holds because the constructor has already written the
// level field.
void Event::Key(std::string_view key) {
  line_ += ',';
  AppendString(line_, key);
  line_ += ':';
}

Event& Event::Str(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(line_, value);
  return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
  Key(key);
  line_ += std::to_string(value);
  return *this;
}

Event& Event::Uint(std::string_view key, std::uint64_t value) {
  Key(key);
  line_ += std::to_string(value);
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  Key(key);
  line_ += value ? "true" : "false";
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  Key(key);
  // JSON has no NaN or infinity, so these go as quoted strings; other values take to_chars'
  // shortest form that reads back exactly.
  if (std::isnan(value)) {
    line_ += "\"NaN\"";
  } else if (std::isinf(value)) {
    line_ += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    line_.append(buf, end);
  }
  return *this;
}

Event& Event::Err(const Error& error) { return Str("error", error.message()); }

void Event::Msg(std::string_view message) {
  Key("time");
  AppendString(line_, Now());
  if (!message.empty()) {
    Key("message");
    AppendString(line_, message);
  }
  line_ += "}\n";
  // _Exit below skips stdio flushing, so buffered output is flushed before the record is written.
  if (level_ == Level::kFatal || level_ == Level::kPanic) std::fflush(nullptr);
  logger_.sink_(line_);
  if (level_ == Level::kFatal) std::_Exit(1);
  // Panic writes its own panic line after the record and exits with status 2.
  if (level_ == Level::kPanic) common::Panic(message);
}

Logger::Logger() : sink_(WriteStderr) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

}  // namespace common::jsonlog
