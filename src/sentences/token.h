// Word tokens and sentence records of the sentence segmenter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace sentences {

// The word patterns shared by every token, compiled once at start-up. Their character classes are
// ASCII only, and they match bytes, so a text with invalid UTF-8 is read as it stands.
struct WordPatterns {
  WordPatterns();
  WordPatterns(const WordPatterns&) = delete;
  WordPatterns& operator=(const WordPatterns&) = delete;

  re2::RE2 ellipsis;                // "\.\.+$"
  re2::RE2 numeric;                 // "-?[\.,]?\d[\d,\.-]*\.?$"
  re2::RE2 initial;                 // "^[A-Za-z]\.$"
  re2::RE2 list_number;             // "^\d+.?\)?$", "." being any one character
  re2::RE2 alpha;                   // "^[A-Za-z]+$"
  re2::RE2 coordinate_second_part;  // "^[0-9]*\.[0-9]*\.[0-9]*\.$"
};

// Options of the byte-matching patterns (see WordPatterns).
re2::RE2::Options BytePatternOptions();

// The one set of compiled word patterns.
const WordPatterns& SharedWordPatterns();

// One word of the text, made by the word tokenizer and marked by the annotation passes.
class Token {
 public:
  // A token with the given text, every flag off and the shared word patterns attached.
  explicit Token(std::string tok = {}) : Tok(std::move(tok)), patterns_(&SharedWordPatterns()) {}

  std::string Tok;             // the word, trimmed of white space
  std::size_t Position = 0;    // byte offset just past the word's end
  bool SentBreak = false;      // a sentence ends with this token
  bool ParaStart = false;      // two or more line feeds came before this word
  bool LineStart = false;      // one or more line feeds came before this word
  bool Abbr = false;           // the token is an abbreviation
  // The white space in front of the word holds a line feed: the word is the first of its line
  // (LineStart also counts the line feed that ends the word itself, so it cannot tell).
  bool LineFirst = false;

  const WordPatterns& patterns() const { return *patterns_; }

  // "<Token Tok: <quoted text>, SentBreak: <true|false>, Abbr: <true|false>, Position: <n>>".
  std::string String() const;

 private:
  const WordPatterns* patterns_;
};

// A new token with the given text.
inline Token NewToken(std::string tok) { return Token(std::move(tok)); }

// One sentence of a text: byte offsets into the input ([Start, End)) and the text between them,
// white space included.
struct Sentence {
  std::size_t Start = 0;
  std::size_t End = 0;
  std::string Text;

  friend bool operator==(const Sentence&, const Sentence&) = default;
};

}  // namespace sentences
