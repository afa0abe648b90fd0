// Splits text into words at white space, then each word into runs of non-punctuation and single
// punctuation characters, keeping registered special words whole. Offsets count characters.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "draventa/pkg/tokenizers/tokenizers.h"

namespace draventa::tokenizers::basetokenizer {

class BaseTokenizer;

// Changes a tokenizer being built by New.
using Option = std::function<void(BaseTokenizer&)>;

// An option that adds `words` to the special words, which are never split.
Option RegisterSpecialWords(std::vector<std::string> words);

// White space for word splitting: tab, line feed, carriage return, space and the space separators
// (category Zs). Vertical tab, form feed, U+0085, U+2028 and U+2029 are not white space here.
bool IsWhiteSpace(char32_t c);
// Punctuation for splitting words: printable ASCII that is neither letter nor digit, and every
// character of the Unicode punctuation categories; never the hyphen-minus.
bool IsPunctuation(char32_t c);

// Holds no mutable state: one tokenizer may be used from several threads at once.
class BaseTokenizer {
 public:
  // The tokens of `text` in order, with offsets in characters of `text`. An invalid UTF-8 byte
  // counts as one character and appears as U+FFFD in its token.
  std::vector<StringOffsetsPair> Tokenize(std::string_view text) const;

  // Calls fn(token_text, start, end) for each token that Tokenize would return, in order. The
  // text view is valid only during the call.
  template <typename Fn>
  void ForEachToken(std::string_view text, Fn&& fn) const;

  bool IsSpecialWord(std::string_view word) const;

 private:
  friend Option RegisterSpecialWords(std::vector<std::string> words);

  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Byte classes of the ASCII characters.
  static constexpr std::uint8_t kSpace = 1;
  static constexpr std::uint8_t kPunct = 2;
  static const std::uint8_t kAsciiClass[128];

  template <typename Fn>
  void EmitWord(std::string_view word, std::int64_t start, std::int64_t end, bool has_invalid,
                std::string& scratch, Fn& fn) const;

  std::unordered_set<std::string, WordHash, std::equal_to<>> special_words_;
  // Quick rejection before the set lookup: first bytes and length range of the special words.
  std::bitset<256> special_first_bytes_;
  std::size_t special_min_len_ = SIZE_MAX;
  std::size_t special_max_len_ = 0;
};

// A tokenizer with no special words, changed by `options` in order.
BaseTokenizer New(std::initializer_list<Option> options = {});
BaseTokenizer New(const std::vector<Option>& options);

template <typename Fn>
void BaseTokenizer::ForEachToken(std::string_view text, Fn&& fn) const {
  std::string scratch;  // a word with invalid bytes, re-encoded
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::int64_t chars = 0;  // characters before byte i
  bool in_word = false;
  bool has_invalid = false;
  std::size_t word_begin = 0;
  std::int64_t word_start = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    bool space;
    std::size_t width = 1;
    bool valid = true;
    if (b < 0x80) {
      space = (kAsciiClass[b] & kSpace) != 0;
    } else {
      common::DecodedRune r = common::DecodeRune(text, i);
      width = r.width;
      valid = r.valid;
      space = valid && IsWhiteSpace(r.rune);
    }
    if (space) {
      if (in_word) {
        EmitWord(text.substr(word_begin, i - word_begin), word_start, chars, has_invalid, scratch,
                 fn);
        in_word = false;
      }
    } else if (!in_word) {
      in_word = true;
      word_begin = i;
      word_start = chars;
      has_invalid = !valid;
    } else if (!valid) {
      has_invalid = true;
    }
    i += width;
    ++chars;
  }
  if (in_word) {
    EmitWord(text.substr(word_begin), word_start, chars, has_invalid, scratch, fn);
  }
}

template <typename Fn>
void BaseTokenizer::EmitWord(std::string_view word, std::int64_t start, std::int64_t end,
                             bool has_invalid, std::string& scratch, Fn& fn) const {
  if (has_invalid) {
    scratch.clear();
    common::AppendReplacingInvalid(word, scratch);
    word = scratch;
  }
  if (IsSpecialWord(word)) {
    fn(word, start, end);
    return;
  }
  // The word is valid UTF-8 here.
  std::size_t i = 0;
  std::int64_t k = start;
  std::size_t run_begin = 0;
  std::int64_t run_start = start;
  while (i < word.size()) {
    const auto b = static_cast<unsigned char>(word[i]);
    bool punct;
    std::size_t width = 1;
    if (b < 0x80) {
      punct = (kAsciiClass[b] & kPunct) != 0;
    } else {
      common::DecodedRune r = common::DecodeRune(word, i);
      width = r.width;
      punct = IsPunctuation(r.rune);
    }
    if (punct) {
      if (i > run_begin) fn(word.substr(run_begin, i - run_begin), run_start, k);
      fn(word.substr(i, width), k, k + 1);
      run_begin = i + width;
      run_start = k + 1;
    }
    i += width;
    ++k;
  }
  if (run_begin < word.size()) fn(word.substr(run_begin), run_start, k);
}

}  // namespace draventa::tokenizers::basetokenizer
