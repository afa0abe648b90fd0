#include "sentences/token.h"

#include <re2/re2.h>

#include "common/fatal.h"
#include "common/strings.h"

namespace sentences {

namespace {

// The patterns match bytes (Latin-1 mode): their classes are ASCII, and ASCII bytes never occur
// inside a multi-byte UTF-8 character, so byte matching equals character matching for them. The
// one "any character" of the list-number pattern is spelt out as a valid UTF-8 sequence or a
// single stray byte, so that an invalid byte counts as one character.
constexpr const char* kAnyCharacter =
    "(?:[\\x00-\\x09\\x0b-\\x7f]"
    "|[\\xc2-\\xdf][\\x80-\\xbf]"
    "|\\xe0[\\xa0-\\xbf][\\x80-\\xbf]"
    "|[\\xe1-\\xec\\xee\\xef][\\x80-\\xbf][\\x80-\\xbf]"
    "|\\xed[\\x80-\\x9f][\\x80-\\xbf]"
    "|\\xf0[\\x90-\\xbf][\\x80-\\xbf][\\x80-\\xbf]"
    "|[\\xf1-\\xf3][\\x80-\\xbf][\\x80-\\xbf][\\x80-\\xbf]"
    "|\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf]"
    "|[\\x80-\\xff])";

const WordPatterns& Patterns() {
  static const WordPatterns patterns;
  return patterns;
}

// Compiles the patterns at start-up rather than on first use.
[[maybe_unused]] const WordPatterns& kStartupPatterns = Patterns();

}  // namespace

RE2::Options BytePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

WordPatterns::WordPatterns()
    : ellipsis("\\.\\.+$", BytePatternOptions()),
      numeric("-?[\\.,]?\\d[\\d,\\.-]*\\.?$", BytePatternOptions()),
      initial("^[A-Za-z]\\.$", BytePatternOptions()),
      list_number(std::string("^\\d+") + kAnyCharacter + "?\\)?$", BytePatternOptions()),
      alpha("^[A-Za-z]+$", BytePatternOptions()),
      coordinate_second_part("^[0-9]*\\.[0-9]*\\.[0-9]*\\.$", BytePatternOptions()) {
  for (const RE2* re : {&ellipsis, &numeric, &initial, &list_number, &alpha, &coordinate_second_part}) {
    if (!re->ok()) common::Panic("sentences: word pattern does not compile: " + re->error());
  }
}

const WordPatterns& SharedWordPatterns() { return Patterns(); }

std::string Token::String() const {
  return "<Token Tok: " + common::Quote(Tok) + ", SentBreak: " + (SentBreak ? "true" : "false") +
         ", Abbr: " + (Abbr ? "true" : "false") + ", Position: " + std::to_string(Position) + ">";
}

}  // namespace sentences
