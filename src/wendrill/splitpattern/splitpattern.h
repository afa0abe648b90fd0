// Cutting a text into the stretches that a pattern matches and the stretches between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wendrill/strutils/strutils.h"

namespace wendrill::splitpattern {

// One stretch of a text: its byte range and whether the pattern matched it.
struct Capture {
  strutils::ByteOffsets Offsets;
  bool IsMatch = false;

  friend bool operator==(const Capture&, const Capture&) = default;
};

// A way of cutting a text into stretches.
class SplitPattern {
 public:
  virtual ~SplitPattern() = default;
  // The stretches that cover `text` in order; an empty text gives one unmatched {0, 0}.
  virtual common::Result<std::vector<Capture>> FindMatches(std::string_view text) const = 0;
};

// A compiled regular expression of the backtracking engine (look-ahead, Unicode categories,
// optional case-insensitive matching), JIT-compiled when the processor allows. It is immutable:
// any number of threads may match with one compiled pattern at once, each match with its own
// matching state.
//
// The pattern reads its subject as UTF-8; a byte that is not part of a valid UTF-8 sequence
// matches no item of the pattern (not even a negated class), so such bytes always lie in
// unmatched stretches.
class Regex {
 public:
  // Compiles `pattern`; a syntax error is returned with its offset.
  static common::Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern,
                                                              bool caseless);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Calls `on_match(start, end)` for each successive match in `text` (each search starts where
  // the previous match ended; an empty match is skipped and the search moves on by one
  // character). Returns the engine's error, if any.
  template <typename F>
  common::Status ForEachMatch(std::string_view text, F&& on_match) const;

 private:
  struct CodeDeleter {
    void operator()(void* code) const;
  };
  struct MatchDataDeleter {
    void operator()(void* md) const;
  };
  using MatchDataPtr = std::unique_ptr<void, MatchDataDeleter>;

  struct Private {};

 public:
  Regex(Private, void* code) : code_(code) {}

 private:
  // One search from `start`: sets [*s, *e) and returns 1, returns 0 when nothing matches, or an
  // error.
  common::Result<int> Next(void* md, std::string_view text, std::size_t start, std::size_t* s,
                           std::size_t* e) const;
  // Matching state for one run of searches (null when out of memory; Next reports it).
  MatchDataPtr NewMatchData() const;

  std::unique_ptr<void, CodeDeleter> code_;  // pcre2_code_8
};

// Splits by one compiled regular expression, shared with its other users.
class RegexSplitPattern final : public SplitPattern {
 public:
  explicit RegexSplitPattern(std::shared_ptr<const Regex> r) : r_(std::move(r)) {}
  // Compiles `pattern` (case-sensitive) into a new split pattern.
  static common::Result<RegexSplitPattern> New(std::string_view pattern);

  common::Result<std::vector<Capture>> FindMatches(std::string_view text) const override;
  // The same, appending to `out` (cleared first): lets a caller reuse one list for many texts.
  common::Status FindMatchesInto(std::string_view text, std::vector<Capture>& out) const;

 private:
  std::shared_ptr<const Regex> r_;
};

template <typename F>
common::Status Regex::ForEachMatch(std::string_view text, F&& on_match) const {
  auto md = NewMatchData();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t s = 0, e = 0;
    ASSIGN_OR_RETURN(int found, Next(md.get(), text, start, &s, &e));
    if (found == 0) break;
    if (e == s) {
      if (s >= text.size()) break;
      start = s + 1;
      // Move past the whole character (continuation bytes of a valid sequence).
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
             start - s < 4) {
        ++start;
      }
      continue;
    }
    on_match(s, e);
    start = e;
  }
  return common::OkStatus();
}

}  // namespace wendrill::splitpattern
