#include "sentences/english/english.h"

#include <string>
#include <utility>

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
  for (const TokenPair& pair : grouper_->Group(tokens)) {
    if (pair.second == nullptr) continue;
    Token& tok = *pair.first;
    const Token& next = *pair.second;

    if (parser_->IsListNumber(tok) || parser_->IsCoordinatePartOne(tok)) {
      tok.SentBreak = false;
      continue;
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
