/*
 * Classifies characters for the word splitter and builds tokenizers. ClassOf gives each ASCII code
 * a class: 1 for white space, 2 for punctuation and 0 otherwise. It fills the kAsciiClass table
 * used by the splitting templates and answers IsWhiteSpace and IsPunctuation below 0x80; above
 * that, utf8proc categories decide. RegisterSpecialWords records each word with its first byte and
 * length range, so IsSpecialWord can turn most words away before the set lookup. New applies
 * options in order to a fresh tokenizer.
 */
#include "draventa/pkg/tokenizers/basetokenizer/basetokenizer.h"

#include <utf8proc.h>

namespace draventa::tokenizers::basetokenizer {
namespace {

constexpr std::uint8_t ClassOf(int c) {
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return 1;
  // '-' (45) falls inside the 33..47 range, so it is turned away first.
  if (c == '-') return 0;
  // The four ranges are the printable ASCII characters other than digits and letters; control
  // codes and DEL get class 0.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return 2;
  }
  return 0;
}

}  // namespace

// Expands to 8 × 16 = 128 entries, entry c holding ClassOf(c).
const std::uint8_t BaseTokenizer::kAsciiClass[128] = {
#define C4(n) ClassOf(n), ClassOf(n + 1), ClassOf(n + 2), ClassOf(n + 3)
#define C16(n) C4(n), C4(n + 4), C4(n + 8), C4(n + 12)
    C16(0), C16(16), C16(32), C16(48), C16(64), C16(80), C16(96), C16(112),
#undef C16
#undef C4
};

bool IsWhiteSpace(char32_t c) {
  if (c < 0x80) return ClassOf(static_cast<int>(c)) == 1;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool IsPunctuation(char32_t c) {
  if (c < 0x80) return ClassOf(static_cast<int>(c)) == 2;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

Option RegisterSpecialWords(std::vector<std::string> words) {
  return [words = std::move(words)](BaseTokenizer& tokenizer) {
    for (const std::string& word : words) {
      tokenizer.special_words_.insert(word);
      if (!word.empty()) tokenizer.special_first_bytes_.set(static_cast<unsigned char>(word[0]));
      // The range starts empty (minimum SIZE_MAX, maximum 0), so before any word is registered the
      // length test turns every word away.
      if (word.size() < tokenizer.special_min_len_) tokenizer.special_min_len_ = word.size();
      if (word.size() > tokenizer.special_max_len_) tokenizer.special_max_len_ = word.size();
    }
  };
}

BaseTokenizer New(std::initializer_list<Option> options) {
  BaseTokenizer tokenizer;
  for (const Option& option : options) option(tokenizer);
  return tokenizer;
}

BaseTokenizer New(const std::vector<Option>& options) {
  BaseTokenizer tokenizer;
  for (const Option& option : options) option(tokenizer);
  return tokenizer;
}

bool BaseTokenizer::IsSpecialWord(std::string_view word) const {
  // Words are never empty, so an empty special word can never match.
  if (word.empty() || word.size() < special_min_len_ || word.size() > special_max_len_ ||
      !special_first_bytes_.test(static_cast<unsigned char>(word[0]))) {
    return false;
  }
  // The transparent hash and equal_to<> let find take the string_view without building a string.
  return special_words_.find(word) != special_words_.end();
}

std::vector<StringOffsetsPair> BaseTokenizer::Tokenize(std::string_view text) const {
  std::vector<StringOffsetsPair> tokens;
  ForEachToken(text, [&tokens](std::string_view token, std::int64_t start, std::int64_t end) {
    // Each token is copied, since the view passed to the callback is valid only during the call.
    tokens.push_back({std::string(token), {start, end}});
  });
  return tokens;
}

}  // namespace draventa::tokenizers::basetokenizer
