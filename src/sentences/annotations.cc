/*
 * Marks sentence breaks on word tokens and cuts a text into sentences at those marks.
 * DefaultSentenceTokenizer splits the text into tokens and runs each annotation pass in list order
 * over the same vector, so a later pass can overwrite an earlier pass's flags. TypeBasedAnnotation
 * judges each token alone. TokenBasedAnnotation looks at each token together with the next one
 * from the grouper and asks an Ortho heuristic about that next token. OrthoContext answers from
 * the orthographic flags trained into Storage.
 */
#include "sentences/annotations.h"

#include <algorithm>
#include <string>

#include "sentences/text.h"

namespace sentences {

namespace {

constexpr std::string_view kNumberType = "##number##";

}  // namespace

void TypeBasedAnnotation::Annotate(std::span<Token> tokens) const {
  for (Token& token : tokens) {
    // End characters are checked first, and continue leaves Abbr as it was.
    if (existential_->HasSentEndChars(token)) {
      token.SentBreak = true;
      continue;
    }
    // A token ending in ".." gets no flags here, so a later pass decides on it.
    if (!existential_->HasPeriodFinal(token) || token.Tok.ends_with("..")) continue;
    // The stem is the word without its final period, lower-cased; a hyphenated word also counts
    // as an abbreviation when its last part is one ("ex-gov.").
    const std::string_view text = token.Tok;
    // The width of the last rune removes the final period as a whole character. For example,
    // "Ex-Gov." gives the stem "ex-gov" and the last part "gov".
    const std::string stem = ToLower(text.substr(0, text.size() - DecodeLastRune(text).width));
    const std::size_t dash = stem.rfind('-');
    const std::string_view last_part =
        dash == std::string::npos ? std::string_view(stem) : std::string_view(stem).substr(dash + 1);
    if (storage_->IsAbbr({stem, last_part})) {
      token.Abbr = true;
    } else {
      // Every other period-final word breaks for now; the collocation and initial rules of
      // TokenBasedAnnotation can clear this.
      token.SentBreak = true;
    }
  }
}

OrthoContext::OrthoContext(std::shared_ptr<Storage> storage,
                           std::shared_ptr<const PunctStrings> punct,
                           std::shared_ptr<const TokenType> type,
                           std::shared_ptr<const TokenFirst> first)
    : storage_(std::move(storage)),
      punct_(std::move(punct)),
      type_(std::move(type)),
      first_(std::move(first)) {
  // The marks are split by rune, so a multi-byte mark is compared as a whole token in Heuristic.
  const std::string_view marks = punct_->Punctuation();
  for (std::size_t i = 0; i < marks.size();) {
    const std::size_t width = DecodeRune(marks, i).width;
    punctuation_.emplace_back(marks.substr(i, width));
    i += width;
  }
}

int OrthoContext::Heuristic(const Token* token) const {
  if (token == nullptr) return 0;
  // A token that is exactly one punctuation mark tells nothing about a sentence start.
  if (std::find(punctuation_.begin(), punctuation_.end(), token->Tok) != punctuation_.end()) {
    return 0;
  }
  // The lookup uses the type without a sentence period, and a type never seen gives 0 flags.
  const std::int64_t flags = storage_->OrthoContext.Get(type_->TypeNoSentPeriod(*token));
  // The token is upper-case here, has been seen lower-case, and has never been seen upper-case
  // mid-sentence, so it likely starts a sentence.
  if (first_->FirstUpper(*token) && (flags & kOrthoLc) != 0 && (flags & kOrthoMidUc) == 0) {
    return 1;
  }
  // The token is lower-case and has either been seen upper-case or never been seen lower-case at a
  // sentence start, so it does not start one.
  if (first_->FirstLower(*token) && ((flags & kOrthoUc) != 0 || (flags & kOrthoBegLc) == 0)) {
    return 0;
  }
  return -1;
}

void TokenBasedAnnotation::Annotate(std::span<Token> tokens) const {
  for (const TokenPair& pair : grouper_->Group(tokens)) {
    Token& tok = *pair.first;
    const Token* next = pair.second;
    // The last token has no successor and keeps whatever the earlier passes set.
    if (next == nullptr || !parser_->HasPeriodFinal(tok)) continue;

    const std::string typ = parser_->TypeNoPeriod(tok);
    const std::string next_typ = parser_->TypeNoSentPeriod(*next);
    const bool initial = parser_->IsInitial(tok);

    // A known collocation never breaks.
    std::string collocation;
    // The collocation key is the type, a comma, then the next type. For example, "dr" followed by
    // "smith" gives "dr,smith".
    collocation.reserve(typ.size() + 1 + next_typ.size());
    collocation.append(typ).append(",").append(next_typ);
    if (storage_->Collocations.Has(collocation)) {
      tok.SentBreak = false;
      tok.Abbr = true;
      continue;
    }

    // An abbreviation or ellipsis followed by a likely sentence start breaks after all.
    if ((tok.Abbr || parser_->IsEllipsis(tok)) && !initial) {
      // Initials skip this step and are handled by the initial rule below.
      if (ortho_->Heuristic(next) == 1) {
        tok.SentBreak = true;
        continue;
      }
      if (parser_->FirstUpper(*next) && storage_->SentStarters.Has(next_typ)) {
        tok.SentBreak = true;
        continue;
      }
    }

    // Two lone periods in a row break neither token. The second is written through pair.second
    // because next is a const view.
    if (tok.Tok == "." && next->Tok == ".") {
      tok.SentBreak = false;
      pair.second->SentBreak = false;
      continue;
    }

    // An initial or a number followed by a word that does not start a sentence.
    if (initial || typ == kNumberType) {
      // 0 means the next word is not a sentence start. For an initial, an unknown answer also
      // counts when the next word is capitalized and its type has never been seen lower-case.
      const int h = ortho_->Heuristic(next);
      if (h == 0 || (h == -1 && initial && parser_->FirstUpper(*next) &&
                     (storage_->OrthoContext.Get(next_typ) & kOrthoLc) == 0)) {
        tok.SentBreak = false;
        tok.Abbr = true;
      }
    }
  }
}

std::vector<Token> DefaultSentenceTokenizer::AnnotatedTokens(std::string_view text) const {
  std::vector<Token> tokens = word_tokenizer_->Tokenize(text, false);
  if (tokens.empty()) return tokens;
  for (const auto& annotation : annotations_) annotation->Annotate(tokens);
  return tokens;
}

std::vector<Sentence> DefaultSentenceTokenizer::Tokenize(std::string_view text) const {
  std::vector<Sentence> sentences;
  const std::vector<Token> tokens = AnnotatedTokens(text);
  std::size_t start = 0;
  for (const Token& token : tokens) {
    if (!token.SentBreak) continue;
    // Each piece runs from the previous cut to the Position of the break token, and that Position
    // becomes the next cut.
    sentences.push_back({start, token.Position, std::string(text.substr(start, token.Position - start))});
    start = token.Position;
  }
  // Text after the last break forms the final sentence, or the whole text when nothing broke. An
  // empty text yields no sentences.
  if (start < text.size()) {
    sentences.push_back({start, text.size(), std::string(text.substr(start))});
  }
  return sentences;
}

}  // namespace sentences
