/*
 * Splits text, or words already found, into word pieces from a shared vocabulary, greedily taking
 * the longest known piece at each position. Tokenize lets the base tokenizer find words and their
 * character offsets, while WordPieceTokenize takes words already found. Both pass each word to
 * AppendPieces and reuse one Scratch across words. A word that is too long, or that cannot be
 * covered entirely, becomes one unknown token spanning the whole word. GroupSubWords reverses the
 * split by joining "##" pieces to the word before them.
 */
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

#include <utility>

#include "common/fatal.h"
#include "common/utf8.h"

namespace draventa::tokenizers::wordpiecetokenizer {

// Buffers reused from word to word within one call.
struct WordPieceTokenizer::Scratch {
  std::string word;                 // the word re-encoded, when it holds invalid UTF-8
  std::string candidate;            // "##" and the rest of the word from the current start
  std::vector<std::size_t> bounds;  // byte offset of each character, and the word's size last
};

WordPieceTokenizer::WordPieceTokenizer(basetokenizer::BaseTokenizer base_tokenizer,
                                       std::shared_ptr<const vocabulary::Vocabulary> vocabulary)
    : base_tokenizer_(std::move(base_tokenizer)), vocabulary_(std::move(vocabulary)) {}

common::Result<WordPieceTokenizer> New(std::shared_ptr<const vocabulary::Vocabulary> vocabulary) {
  // A null vocabulary stops the program. A vocabulary without "[UNK]" is an ordinary error, and
  // AppendUnknown relies on that check.
  if (vocabulary == nullptr) common::Panic("wordpiecetokenizer: no vocabulary");
  if (!vocabulary->ID("[UNK]").second) return common::Error("Missing unk-token");
  return WordPieceTokenizer(basetokenizer::New({basetokenizer::RegisterSpecialWords(
                                {"[UNK]", "[CLS]", "[SEP]", "[MASK]"})}),
                            std::move(vocabulary));
}

std::vector<StringOffsetsPair> WordPieceTokenizer::Tokenize(std::string_view text) const {
  std::vector<StringOffsetsPair> pieces;
  // The reservation is only a guess; the vector grows as needed.
  pieces.reserve(text.size() / 4 + 1);
  Scratch scratch;
  base_tokenizer_.ForEachToken(text,
                               [&](std::string_view word, std::int64_t start, std::int64_t end) {
                                 AppendPieces(word, {start, end}, scratch, pieces);
                               });
  return pieces;
}

std::vector<StringOffsetsPair> WordPieceTokenizer::WordPieceTokenize(
    const std::vector<StringOffsetsPair>& words) const {
  std::vector<StringOffsetsPair> pieces;
  pieces.reserve(words.size() + words.size() / 2);
  Scratch scratch;
  for (const StringOffsetsPair& word : words)
    AppendPieces(word.String, word.Offsets, scratch, pieces);
  return pieces;
}

// The vocabulary holds "[UNK]" (New refuses one without it).
void WordPieceTokenizer::AppendUnknown(OffsetsType offsets,
                                       std::vector<StringOffsetsPair>& out) const {
  out.push_back({unk_token_, offsets});
}

void WordPieceTokenizer::AppendPieces(std::string_view word, OffsetsType offsets, Scratch& scratch,
                                      std::vector<StringOffsetsPair>& out) const {
  // Character boundaries: identity for ASCII, else decoded (invalid bytes become U+FFFD first).
  const bool ascii = common::IsASCII(word);
  // n is the word's length in characters. For ASCII it equals the byte length, and no bounds are
  // built.
  std::size_t n;
  if (ascii) {
    n = word.size();
  } else {
    bool has_invalid = false;
    for (std::size_t i = 0; i < word.size();) {
      common::DecodedRune r = common::DecodeRune(word, i);
      has_invalid |= !r.valid;
      i += r.width;
    }
    // Invalid bytes are replaced first, so the bounds and candidates below come from the
    // re-encoded word.
    if (has_invalid) {
      scratch.word.clear();
      common::AppendReplacingInvalid(word, scratch.word);
      word = scratch.word;
    }
    scratch.bounds.clear();
    for (std::size_t i = 0; i < word.size(); i += common::DecodeRune(word, i).width) {
      scratch.bounds.push_back(i);
    }
    n = scratch.bounds.size();
    // A last entry holding the byte size lets bound(n) give the word's end. Example: "né" gives
    // bounds 0, 1, 3 and n = 2.
    scratch.bounds.push_back(word.size());
  }
  // A word with more characters than the limit becomes one unknown token without any vocabulary
  // lookups.
  if (static_cast<std::int64_t>(n) > max_word_chars_) {
    AppendUnknown(offsets, out);
    return;
  }
  auto bound = [&](std::size_t k) { return ascii ? k : scratch.bounds[k]; };

  const std::size_t max_bytes = vocabulary_->MaxTermBytes();
  // This word's pieces are appended after mark, so a failure can drop them all.
  const std::size_t mark = out.size();
  std::size_t start = 0;
  while (start < n) {
    const std::size_t begin_byte = bound(start);
    // Every candidate from this start is a prefix of `base`.
    std::string_view base;
    std::size_t prefix = 0;
    // The first piece is a plain prefix of the word. Later pieces are looked up with split_prefix_
    // in front, and prefix adds its bytes to each candidate length.
    if (start == 0) {
      base = word;
    } else {
      scratch.candidate.assign(split_prefix_);
      scratch.candidate.append(word.substr(begin_byte));
      base = scratch.candidate;
      prefix = split_prefix_.size();
    }
    bool found = false;
    // Longest first: end runs from the word's last character down to start + 1, and the first
    // candidate found in the vocabulary is taken. Example: "playing", with "play" and
    // split_prefix_ + "ing" in the vocabulary, stops at end 4 from start 0, then matches the rest
    // from start 4.
    for (std::size_t end = n; end > start; --end) {
      const std::size_t len = prefix + bound(end) - begin_byte;
      if (len > max_bytes) continue;  // longer than every term
      std::string_view candidate = base.substr(0, len);
      if (vocabulary_->ID(candidate).second) {
        // Offsets count characters from the word's Start. A piece covering characters 4 to 7 of a
        // word starting at 10 gets 14 to 17.
        out.push_back({std::string(candidate),
                       {offsets.Start + static_cast<std::int64_t>(start),
                        offsets.Start + static_cast<std::int64_t>(end)}});
        start = end;
        found = true;
        break;
      }
    }
    if (!found) {
      // One position no piece covers discards the word's pieces found so far and puts a single
      // unknown over the whole word.
      out.resize(mark);
      AppendUnknown(offsets, out);
      return;
    }
  }
}

std::vector<StringOffsetsPair> GroupSubWords(const std::vector<StringOffsetsPair>& pieces) {
  std::vector<StringOffsetsPair> words;
  words.reserve(pieces.size());
  for (const StringOffsetsPair& piece : pieces) {
    // A "##" piece extends the word before it, dropping its first two bytes and taking its End. A
    // "##" piece with nothing before it is kept as it is. Example: "play" 0–4 and "##ing" 4–7 give
    // "playing" 0–7.
    if (!words.empty() && piece.String.starts_with("##")) {
      StringOffsetsPair& word = words.back();
      word.String.append(piece.String, 2);
      word.Offsets.End = piece.Offsets.End;
    } else {
      words.push_back(piece);
    }
  }
  return words;
}

}  // namespace draventa::tokenizers::wordpiecetokenizer
