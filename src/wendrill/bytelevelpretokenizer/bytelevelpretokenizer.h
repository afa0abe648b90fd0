// The byte-level pre-tokenizer: cuts text by the split pattern and rewrites every piece into a
// 256-character alphabet, one character per UTF-8 byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "wendrill/pretokenizedstring/pretokenizedstring.h"
#include "wendrill/splitpattern/splitpattern.h"

namespace wendrill::bytelevelpretokenizer {

// The split pattern: contractions (matched without regard to letter case), runs of letters,
// numbers or other symbols with an optional blank in front, and runs of white space (a run
// followed by a non-blank leaves its last blank to the next piece). White space is the Unicode
// White_Space property.
extern const std::string_view kSplitPattern;

// The compiled split pattern, compiled on first use and shared by all tokenizers and threads.
std::shared_ptr<const splitpattern::Regex> SplittingRegexp();

// The character that stands for byte value b: bytes 33 to 126, 161 to 172 and 174 to 255 stand
// for themselves; the other 68, in increasing order, for U+0100 to U+0143 (so the blank is "Ġ").
const std::array<char32_t, 256>& BytesChar();
// The byte that character `c` of the alphabet stands for; nothing for any other character.
std::optional<std::uint8_t> CharByte(char32_t c);

// Immutable; one pre-tokenizer may serve several threads at once.
class ByteLevelPreTokenizer {
 public:
  ByteLevelPreTokenizer();

  // Splits every untokenized split by the split pattern (each stretch a piece of its own) and
  // rewrites each new piece: every byte of every character becomes its alphabet character,
  // aligned to the character it came from. A byte outside any valid UTF-8 sequence is a
  // character of one byte.
  common::Status PreTokenize(pretokenizedstring::PreTokenizedString& pretokenized) const;

 private:
  // No blank is put in front of the text.
  splitpattern::RegexSplitPattern pattern_;
};

}  // namespace wendrill::bytelevelpretokenizer
