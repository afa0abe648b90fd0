#include "sentences/word_tokenizer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/fatal.h"
#include "sentences/text.h"

namespace sentences {

namespace {

constexpr std::string_view kNumberType = "##number##";

// U+3002, U+FF01, U+FF1B, U+FF1F: full-width marks that end a word like white space does, but
// stay with the word.
inline bool IsFullWidthMark(char32_t r) {
  return r == 0x3002 || r == 0xFF01 || r == 0xFF1B || r == 0xFF1F;
}

constexpr bool IsAsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII bytes that are not white space: never a word boundary.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x80; ++b) table[b] = !IsAsciiSpace(static_cast<unsigned char>(b));
  return table;
}();

bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool DefaultPunctStrings::HasSentencePunct(std::string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '.':
      case '!':
      case '?':
        return true;
      default:
        break;
    }
  }
  // "。" is E3 80 82, "！" is EF BC 81, "？" is EF BC 9F.
  return text.find("\xE3\x80\x82") != std::string_view::npos ||
         text.find("\xEF\xBC\x81") != std::string_view::npos ||
         text.find("\xEF\xBC\x9F") != std::string_view::npos;
}

MarkList::MarkList(std::vector<std::string> marks) : marks_(std::move(marks)) {
  for (const std::string& mark : marks_) {
    first_bytes_[static_cast<unsigned char>(mark.front())] = true;
    last_bytes_[static_cast<unsigned char>(mark.back())] = true;
  }
}

bool MarkList::IsSuffixOf(std::string_view text) const {
  if (text.empty() || !last_bytes_[static_cast<unsigned char>(text.back())]) return false;
  return std::any_of(marks_.begin(), marks_.end(),
                     [text](const std::string& mark) { return text.ends_with(mark); });
}

bool MarkList::IsInfixOf(std::string_view text) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!first_bytes_[static_cast<unsigned char>(text[i])]) continue;
    const std::string_view rest = text.substr(i);
    for (const std::string& mark : marks_) {
      if (rest.starts_with(mark)) return true;
    }
  }
  return false;
}

DefaultWordTokenizer::DefaultWordTokenizer(std::shared_ptr<const PunctStrings> punct)
    : punct_(std::move(punct)),
      non_punct_(std::make_shared<const re2::RE2>(
          re2::StringPiece(punct_->NonPunct().data(), punct_->NonPunct().size()),
          [] {
            re2::RE2::Options options;
            options.set_log_errors(false);
            return options;
          }())),
      sent_end_suffixes_({".\"", ".'", ".)",
                          "?", "?\"", "?'", "?)",
                          "!", "!\"", "!'", "!)", "!\u2019", "!\u201D",
                          "\u3002\u201D", "\u3002\u2019", "\u3002\uFF09",
                          "\uFF1F", "\uFF1F\u201D", "\uFF1F\u2019", "\uFF1F\uFF09",
                          "\uFF01", "\uFF01\u201D", "\uFF01\u2019", "\uFF01\uFF09",
                          "\uFF01\u2019", "\uFF01\u201D"}),
      sent_end_infixes_({".[", ".(", ".\"", ".'", "?[", "?(", "![", "!(",
                         "\u3002\u3010", "\u3002\uFF08", "\u3002\u201D", "\u3002\u2019",
                         "\uFF1F\u3010", "\uFF1F\uFF08", "\uFF01\u3010", "\uFF01\uFF08"}),
      unreliable_end_suffixes_({".\"", ".'", ".)", ".\u2019", ".\u201D",
                                "?\"", "?'", "?)", "?\u2019", "?\u201D",
                                "!\"", "!'", "!)", "!\u2019", "!\u201D"}) {}

std::vector<Token> DefaultWordTokenizer::Tokenize(std::string_view text,
                                                  bool only_period_context) const {
  std::vector<Token> tokens;
  if (text.empty()) return tokens;
  // Room for 50 tokens, or for every run of ASCII white space of a longer text (a run ends at
  // most one word), so that the list is rarely moved while it grows.
  std::size_t runs = 0;
  bool in_run = false;
  for (char c : text) {
    const bool space = static_cast<unsigned char>(c) <= ' ';
    runs += space && !in_run;
    in_run = space;
  }
  tokens.reserve(std::max<std::size_t>(50, runs + 1));

  const std::size_t n = text.size();
  std::size_t word_start = 0;
  // text[word_start, blank_end) is known to be white space: a run of boundaries that made no word
  // is not trimmed again at each further boundary, which would make a long run cost its square.
  std::size_t blank_end = 0;
  bool line_start = false;
  bool para_start = false;
  bool next_word = false;
  // A line feed lies in the white space in front of the next word.
  bool line_feed_before = false;
  std::size_t i = 0;
  while (i < n) {
    // Skip plain ASCII characters quickly; the last byte always ends a word, so stop before it.
    while (i + 1 < n && kPlainAscii[static_cast<unsigned char>(text[i])]) ++i;
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    bool full_width = false;
    bool boundary;
    if (b < 0x80) {
      boundary = IsAsciiSpace(b);
    } else {
      const DecodedRune r = DecodeRune(text, i);
      width = r.width;
      full_width = IsFullWidthMark(r.rune);
      boundary = full_width || IsSpace(r.rune);
    }
    const bool last = i + width == n;
    if (!boundary && !last) {
      i += width;
      continue;
    }
    if (b == '\n') {
      if (line_start) para_start = true;
      line_start = true;
    }
    const std::size_t cursor = full_width ? i + width : (last ? n : i);
    i += width;

    const std::size_t from = std::max(word_start, blank_end);
    const std::string_view word = TrimSpace(text.substr(from, cursor - from));
    if (word.empty()) {
      blank_end = cursor;
      line_feed_before |= b == '\n';
      continue;
    }
    const bool first_on_line = line_feed_before;
    // The boundary that ends this word comes before the next one.
    line_feed_before = b == '\n';
    if (only_period_context) {
      const bool has_punct = punct_->HasSentencePunct(word);
      if (!has_punct && !next_word) {
        word_start = cursor;
        continue;
      }
      next_word = has_punct;
    }
    Token& token = tokens.emplace_back(std::string(word));
    token.Position = cursor;
    token.ParaStart = para_start;
    token.LineStart = line_start;
    token.LineFirst = first_on_line;
    word_start = cursor;
    line_start = false;
    para_start = false;
  }

  if (tokens.empty()) {
    Token& token = tokens.emplace_back(std::string(text));
    token.Position = n;
  }
  return tokens;
}

std::string DefaultWordTokenizer::Type(const Token& t) const {
  std::string typ = ToLower(t.Tok);
  if (std::any_of(typ.begin(), typ.end(), IsAsciiDigit)) {
    re2::StringPiece match;
    if (t.patterns().numeric.Match(typ, 0, typ.size(), re2::RE2::UNANCHORED, &match, 1)) {
      typ.replace(static_cast<std::size_t>(match.data() - typ.data()), match.size(), kNumberType);
    }
  }
  if (typ.size() > 1) typ.erase(std::remove(typ.begin(), typ.end(), ','), typ.end());
  return typ;
}

std::string DefaultWordTokenizer::TypeNoPeriod(const Token& t) const {
  std::string typ = Type(t);
  if (typ.size() > 1 && typ.back() == '.') typ.pop_back();
  return typ;
}

std::string DefaultWordTokenizer::TypeNoSentPeriod(const Token& t) const {
  return t.SentBreak ? TypeNoPeriod(t) : Type(t);
}

bool DefaultWordTokenizer::FirstLower(const Token& t) const {
  return !t.Tok.empty() && IsLower(DecodeRune(t.Tok, 0).rune);
}

bool DefaultWordTokenizer::FirstUpper(const Token& t) const {
  return !t.Tok.empty() && IsUpper(DecodeRune(t.Tok, 0).rune);
}

bool DefaultWordTokenizer::HasPeriodFinal(const Token& t) const {
  return t.Tok.ends_with('.') || t.Tok.ends_with("\u3002");
}

bool DefaultWordTokenizer::HasSentEndChars(const Token& t) const {
  return sent_end_suffixes_.IsSuffixOf(t.Tok) || sent_end_infixes_.IsInfixOf(t.Tok);
}

bool DefaultWordTokenizer::HasUnreliableEndChars(const Token& t) const {
  return unreliable_end_suffixes_.IsSuffixOf(t.Tok);
}

// The cheap tests in front of the patterns below are conditions that every match must meet, so
// they only spare the pattern runs on the many tokens that cannot match.

bool DefaultWordTokenizer::IsAlpha(const Token& t) const {
  return !t.Tok.empty() && Matches(t.patterns().alpha, t.Tok);
}

bool DefaultWordTokenizer::IsCoordinatePartOne(const Token& t) const { return t.Tok == "N\u00B0."; }

bool DefaultWordTokenizer::IsCoordinatePartTwo(const Token& t) const {
  return t.Tok.ends_with('.') && Matches(t.patterns().coordinate_second_part, t.Tok);
}

bool DefaultWordTokenizer::IsEllipsis(const Token& t) const {
  return t.Tok.ends_with("..") && Matches(t.patterns().ellipsis, t.Tok);
}

bool DefaultWordTokenizer::IsInitial(const Token& t) const {
  return t.Tok.size() == 2 && Matches(t.patterns().initial, t.Tok);
}

bool DefaultWordTokenizer::IsListNumber(const Token& t) const {
  return !t.Tok.empty() && IsAsciiDigit(t.Tok.front()) && Matches(t.patterns().list_number, t.Tok);
}

bool DefaultWordTokenizer::IsNonPunct(const Token& t) const {
  if (!non_punct_->ok()) {
    common::Panic("sentences: invalid non-punctuation pattern " + non_punct_->pattern() + ": " +
                  non_punct_->error());
  }
  return Matches(*non_punct_, Type(t));
}

bool DefaultWordTokenizer::IsNumber(const Token& t) const { return t.Tok.starts_with(kNumberType); }

std::vector<TokenPair> DefaultTokenGrouper::Group(std::span<Token> tokens) const {
  std::vector<TokenPair> pairs;
  if (tokens.empty()) return pairs;
  pairs.reserve(tokens.size());
  // Every token of a list is its own object, so each one pairs with its successor.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) pairs.push_back({&tokens[i], &tokens[i + 1]});
  pairs.push_back({&tokens.back(), nullptr});
  return pairs;
}

}  // namespace sentences
