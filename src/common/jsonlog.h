// Structured log records: one JSON object per line on standard error, written with one write each.
// A record holds "level", then its fields in the order they were added, then "time" (local time
// to the second, RFC 3339), then "message" (left out when empty). Every level is written; after a
// record of level fatal the program ends with status 1, after one of level panic it panics.
// Strings get the escapes JSON needs and no more (JsonEscapes::kMinimal of common/jsonwriter.h):
// a record is read as a line of JSON, never inside HTML, so "<", ">", "&", U+2028 and U+2029 stay
// as they are.
//
//   common::jsonlog::Default().Debug().Str("file", path).Msg("model file already exists");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::jsonlog {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "trace", "debug", "info", "warn", "error", "fatal" or "panic".
std::string_view LevelName(Level level);

class Logger;

// One record being built; written by Msg or Send. Not copyable; use it in one expression.
class Event {
 public:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, std::int64_t value);
  Event& Uint(std::string_view key, std::uint64_t value);
  Event& Bool(std::string_view key, bool value);
  Event& Float(std::string_view key, double value);
  // The error's message under the key "error".
  Event& Err(const Error& error);

  // Writes the record with the message (none when empty).
  void Msg(std::string_view message);
  void Send() { Msg(""); }

 private:
  friend class Logger;
  Event(const Logger& logger, Level level);
  void Key(std::string_view key);

  const Logger& logger_;
  Level level_;
  std::string line_;
};

// Where records go. The default logger writes to standard error.
class Logger {
 public:
  // Receives each complete record, line end included.
  using Sink = std::function<void(std::string_view line)>;

  Logger();
  explicit Logger(Sink sink);

  Event Log(Level level) const { return Event(*this, level); }
  Event Trace() const { return Log(Level::kTrace); }
  Event Debug() const { return Log(Level::kDebug); }
  Event Info() const { return Log(Level::kInfo); }
  Event Warn() const { return Log(Level::kWarn); }
  Event Error() const { return Log(Level::kError); }
  Event Fatal() const { return Log(Level::kFatal); }
  Event Panic() const { return Log(Level::kPanic); }

 private:
  friend class Event;
  Sink sink_;
};

// The process's logger on standard error.
const Logger& Default();

}  // namespace common::jsonlog
