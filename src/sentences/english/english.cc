#include "sentences/english/english.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/fatal.h"
#include "sentences/data/asset.h"

namespace sentences::english {

namespace {

// A run of one word character and a period, once or more, then word characters and a period:
// "U.S.", "e.g." and "a.b.c." inside a word, but not "Mr.". Matched on bytes like the word
// patterns (ASCII classes).
const re2::RE2& Pattern() {
  static const re2::RE2 pattern("((?:[\\w]\\.)+[\\w]*\\.)", BytePatternOptions());
  if (!pattern.ok()) common::Panic("sentences: multi-period pattern does not compile");
  return pattern;
}

[[maybe_unused]] const re2::RE2& kStartupPattern = Pattern();

// True when the multi-period pattern finds a match in `text`. Every match holds at least two
// periods, which spares the pattern run on most words.
bool HasMultiplePeriods(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos || text.find('.', first + 1) == std::string_view::npos) {
    return false;
  }
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Pattern());
}

// A number followed by a full stop ("1.", "1815."): its value, or -1 when the text is not one
// (or has too many digits to count in a list).
int NumberWithFullStop(std::string_view text) {
  if (text.size() < 2 || text.back() != '.') return -1;
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.size() > 9) return -1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool IsNumberWithFullStop(std::string_view text) {
  if (text.size() < 2 || text.back() != '.') return false;
  return std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// Where a number followed by a full stop stands as the number of a list item: at the start of the
// text or of a line, right after a sentence break, or in a list written on one line ("1. ... 2.
// ...": the number that follows the previous list number, or a 1 with a 2 later on its line).
class ListNumberPlaces {
 public:
  explicit ListNumberPlaces(std::span<const Token> tokens) : tokens_(tokens) {}

  // Whether the number `value` (-1 when too long to count) of tokens[k] stands as a list number.
  // Called for rising k; records the list numbers it accepts.
  bool Accept(std::size_t k, int value) {
    if (k >= tokens_.size()) return false;
    // A list on one line ends with its line.
    for (; scanned_ <= k; ++scanned_) {
      if (tokens_[scanned_].LineFirst) last_value_ = -1;
    }
    bool place = k == 0 || tokens_[k].LineFirst || tokens_[k - 1].SentBreak;
    if (!place && value >= 0) {
      place = (value >= 1 && last_value_ == value - 1) || (value == 1 && TwoFollowsOnLine(k));
    }
    if (place) last_value_ = value;
    return place;
  }

 private:
  bool TwoFollowsOnLine(std::size_t k) {
    if (two_follows_.empty()) {
      // One sweep from the end: whether a "2." follows on the same line.
      two_follows_.assign(tokens_.size(), false);
      bool follows = false;
      for (std::size_t i = tokens_.size(); i-- > 0;) {
        two_follows_[i] = follows;
        follows = !tokens_[i].LineFirst && (follows || NumberWithFullStop(tokens_[i].Tok) == 2);
      }
    }
    return two_follows_[k];
  }

  std::span<const Token> tokens_;
  std::vector<bool> two_follows_;
  std::size_t scanned_ = 0;  // tokens before this one were looked at for line starts
  int last_value_ = -1;
};

}  // namespace

WordTokenizer::WordTokenizer(std::shared_ptr<const PunctStrings> punct)
    : DefaultWordTokenizer(std::move(punct)),
      sent_end_suffixes_({".\"", ".'", ".)", ".\u2019", ".\u201D",
                          "?\"", "?'", "?)", "?\u2019", "?\u201D",
                          "!\"", "!'", "!)", "!\u2019", "!\u201D",
                          "?", "!"}),
      sent_end_infixes_({".[", ".(", ".\"", ".'", "?[", "?(", "![", "!("}),
      unreliable_end_suffixes_({".\"", ".'", ".)", ".\u2019", ".\u201D",
                                "?\"", "?'", "?)", "?\u2019", "?\u201D",
                                "!\"", "!'", "!)", "!\u2019", "!\u201D"}) {}

bool WordTokenizer::HasSentEndChars(const Token& t) const {
  return sent_end_suffixes_.IsSuffixOf(t.Tok) || sent_end_infixes_.IsInfixOf(t.Tok);
}

bool WordTokenizer::HasUnreliableEndChars(const Token& t) const {
  return unreliable_end_suffixes_.IsSuffixOf(t.Tok);
}

void MultiPunctWordAnnotation::Annotate(std::span<Token> tokens) const {
  ListNumberPlaces list_numbers(tokens);
  for (const TokenPair& pair : grouper_->Group(tokens)) {
    if (pair.second == nullptr) continue;
    Token& tok = *pair.first;
    const Token& next = *pair.second;

    if (parser_->IsListNumber(tok) || parser_->IsCoordinatePartOne(tok)) {
      // A number with a full stop is a list number only where one stands; elsewhere ("signed in
      // 1815. It ...") the number rules of the passes before have decided, and the steps below
      // leave a plain number alone.
      const bool number_stop = IsNumberWithFullStop(tok.Tok);
      const auto k = static_cast<std::size_t>(pair.first - tokens.data());
      if (!number_stop || list_numbers.Accept(k, NumberWithFullStop(tok.Tok))) {
        tok.SentBreak = false;
        continue;
      }
    }
    if (tok.Tok.ends_with('.') && next.Tok == ".") {
      tok.SentBreak = false;
      continue;
    }

    // Only words with several periods, lone periods, closing quotes after an end mark and
    // coordinates go on.
    const bool lone_period = tok.Tok == ".";
    if (!lone_period && !HasMultiplePeriods(tok.Tok) && !parser_->HasUnreliableEndChars(tok) &&
        !parser_->IsCoordinatePartTwo(tok)) {
      continue;
    }
    if (parser_->IsInitial(tok)) continue;

    tok.Abbr = true;
    tok.SentBreak = false;
    if (ortho_->Heuristic(&next) == 1 ||
        (parser_->FirstUpper(next) &&
         (storage_->SentStarters.Has(parser_->TypeNoSentPeriod(next)) ||
          parser_->HasUnreliableEndChars(tok) || lone_period || parser_->IsCoordinatePartTwo(tok)))) {
      tok.SentBreak = true;
    }
  }
}

common::Result<DefaultSentenceTokenizer> NewSentenceTokenizer(std::shared_ptr<Storage> storage) {
  if (storage == nullptr) {
    ASSIGN_OR_RETURN(const std::string json, data::Asset("data/english.json"));
    ASSIGN_OR_RETURN(Storage built_in, LoadTraining(json));
    storage = std::make_shared<Storage>(std::move(built_in));
  }
  for (const char* abbreviation : {"sgt", "gov", "no"}) storage->AbbrevTypes.Add(abbreviation);

  auto punct = std::make_shared<const DefaultPunctStrings>();
  auto words = std::make_shared<const WordTokenizer>(punct);
  auto grouper = std::make_shared<const DefaultTokenGrouper>();

  auto type_pass = std::make_shared<const TypeBasedAnnotation>(storage, punct, words);
  auto first_ortho = std::make_shared<const OrthoContext>(storage, punct, words, words);
  auto token_pass =
      std::make_shared<const TokenBasedAnnotation>(storage, punct, words, grouper, first_ortho);
  auto second_ortho = std::make_shared<const OrthoContext>(storage, punct, words, words);
  auto english_pass =
      std::make_shared<const MultiPunctWordAnnotation>(storage, words, grouper, second_ortho);

  return DefaultSentenceTokenizer(storage, words, punct, {type_pass, token_pass, english_pass});
}

}  // namespace sentences::english
