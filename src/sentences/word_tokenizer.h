// The word level of the sentence segmenter: punctuation sets, the questions asked about a token,
// the default word tokenizer and the token grouper.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "sentences/token.h"

namespace sentences {

class PunctStrings {
 public:
  virtual ~PunctStrings() = default;
  // True when the text holds any sentence-ending punctuation.
  virtual bool HasSentencePunct(std::string_view text) const = 0;
  // Pattern of a character that is not punctuation.
  virtual std::string_view NonPunct() const = 0;
  // The punctuation characters, one after the other.
  virtual std::string_view Punctuation() const = 0;
};

// ";:,.!?" and their full-width forms; sentence punctuation ".!?" and "。！？".
class DefaultPunctStrings final : public PunctStrings {
 public:
  bool HasSentencePunct(std::string_view text) const override;
  std::string_view NonPunct() const override { return "[^\\W\\d]"; }
  std::string_view Punctuation() const override { return ";:,.!?；：，。！？"; }
};

class TokenType {
 public:
  virtual ~TokenType() = default;
  // The normalised type: lower-cased, a numeric tail replaced by "##number##", commas removed.
  virtual std::string Type(const Token& t) const = 0;
  // Type without a final period (when longer than one byte).
  virtual std::string TypeNoPeriod(const Token& t) const = 0;
  // TypeNoPeriod for a token that ends a sentence, else Type.
  virtual std::string TypeNoSentPeriod(const Token& t) const = 0;
};

class TokenFirst {
 public:
  virtual ~TokenFirst() = default;
  virtual bool FirstLower(const Token& t) const = 0;
  virtual bool FirstUpper(const Token& t) const = 0;
};

class TokenExistential {
 public:
  virtual ~TokenExistential() = default;
  virtual bool HasPeriodFinal(const Token& t) const = 0;
  virtual bool HasSentEndChars(const Token& t) const = 0;
  virtual bool HasUnreliableEndChars(const Token& t) const = 0;
  virtual bool IsAlpha(const Token& t) const = 0;
  virtual bool IsCoordinatePartOne(const Token& t) const = 0;
  virtual bool IsCoordinatePartTwo(const Token& t) const = 0;
  virtual bool IsEllipsis(const Token& t) const = 0;
  virtual bool IsInitial(const Token& t) const = 0;
  virtual bool IsListNumber(const Token& t) const = 0;
  virtual bool IsNonPunct(const Token& t) const = 0;
  virtual bool IsNumber(const Token& t) const = 0;
};

class TokenParser : public TokenType, public TokenFirst, public TokenExistential {};

class WordTokenizer : public TokenParser {
 public:
  // Cuts `text` into word tokens. With `only_period_context`, words without sentence punctuation
  // are left out unless they follow a word that has it.
  virtual std::vector<Token> Tokenize(std::string_view text, bool only_period_context) const = 0;
};

// Two neighbouring tokens of a list; `second` is null for the last token.
struct TokenPair {
  Token* first;
  Token* second;
};

class TokenGrouper {
 public:
  virtual ~TokenGrouper() = default;
  virtual std::vector<TokenPair> Group(std::span<Token> tokens) const = 0;
};

// A list of short marks (each one character, or two) tested as suffixes or infixes of a text.
class MarkList {
 public:
  explicit MarkList(std::vector<std::string> marks);
  bool IsSuffixOf(std::string_view text) const;
  bool IsInfixOf(std::string_view text) const;

 private:
  std::vector<std::string> marks_;
  std::array<bool, 256> first_bytes_{};
  std::array<bool, 256> last_bytes_{};
};

class DefaultWordTokenizer : public WordTokenizer {
 public:
  explicit DefaultWordTokenizer(std::shared_ptr<const PunctStrings> punct);

  bool FirstLower(const Token& t) const override;
  bool FirstUpper(const Token& t) const override;
  bool HasPeriodFinal(const Token& t) const override;
  bool HasSentEndChars(const Token& t) const override;
  bool HasUnreliableEndChars(const Token& t) const override;
  bool IsAlpha(const Token& t) const override;
  bool IsCoordinatePartOne(const Token& t) const override;
  bool IsCoordinatePartTwo(const Token& t) const override;
  bool IsEllipsis(const Token& t) const override;
  bool IsInitial(const Token& t) const override;
  bool IsListNumber(const Token& t) const override;
  bool IsNonPunct(const Token& t) const override;
  bool IsNumber(const Token& t) const override;
  std::vector<Token> Tokenize(std::string_view text, bool only_period_context) const override;
  std::string Type(const Token& t) const override;
  std::string TypeNoPeriod(const Token& t) const override;
  std::string TypeNoSentPeriod(const Token& t) const override;

 private:
  std::shared_ptr<const PunctStrings> punct_;
  // The NonPunct pattern, compiled once here: the punctuation set never changes.
  std::shared_ptr<const re2::RE2> non_punct_;
  MarkList sent_end_suffixes_;
  MarkList sent_end_infixes_;
  MarkList unreliable_end_suffixes_;
};

class DefaultTokenGrouper final : public TokenGrouper {
 public:
  // (t0, t1), (t1, t2), ..., (t(n-1), none); nothing for no tokens.
  std::vector<TokenPair> Group(std::span<Token> tokens) const override;
};

}  // namespace sentences
