// Word-piece tokenization: each word becomes the longest vocabulary pieces from its left, every
// piece after the first marked with "##"; a word that cannot be covered becomes "[UNK]".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/tokenizers/basetokenizer/basetokenizer.h"
#include "draventa/pkg/tokenizers/tokenizers.h"
#include "draventa/pkg/vocabulary/vocabulary.h"

namespace draventa::tokenizers::wordpiecetokenizer {

// Holds no mutable state: one tokenizer may be used from several threads at once, as long as
// nobody changes the vocabulary meanwhile.
class WordPieceTokenizer {
 public:
  // The word pieces of `text`, with offsets in characters of `text`.
  std::vector<StringOffsetsPair> Tokenize(std::string_view text) const;

  // The pieces of each word in turn. Offsets count characters without the "##" marker, so a
  // continuation piece covers only the characters it takes from its word. A word longer than 100
  // characters, or one that cannot be covered, becomes one "[UNK]" with the word's offsets.
  std::vector<StringOffsetsPair> WordPieceTokenize(
      const std::vector<StringOffsetsPair>& words) const;

  const vocabulary::Vocabulary& Vocabulary() const { return *vocabulary_; }

 private:
  friend common::Result<WordPieceTokenizer> New(
      std::shared_ptr<const vocabulary::Vocabulary> vocabulary);

  struct Scratch;

  WordPieceTokenizer(basetokenizer::BaseTokenizer base_tokenizer,
                     std::shared_ptr<const vocabulary::Vocabulary> vocabulary);

  void AppendPieces(std::string_view word, OffsetsType offsets, Scratch& scratch,
                    std::vector<StringOffsetsPair>& out) const;
  void AppendUnknown(OffsetsType offsets, std::vector<StringOffsetsPair>& out) const;

  basetokenizer::BaseTokenizer base_tokenizer_;
  std::shared_ptr<const vocabulary::Vocabulary> vocabulary_;
  std::string unk_token_ = "[UNK]";
  std::string split_prefix_ = "##";
  std::int64_t max_word_chars_ = 100;
};

// A tokenizer over `vocabulary` (shared, not copied) whose base tokenizer keeps "[UNK]", "[CLS]",
// "[SEP]" and "[MASK]" whole. A vocabulary without "[UNK]" is refused with the error
// "Missing unk-token": a word that it cannot cover would have nothing to become.
common::Result<WordPieceTokenizer> New(std::shared_ptr<const vocabulary::Vocabulary> vocabulary);

// Joins pieces back into the words they came from: a piece beginning with "##" extends the last
// word (text without the marker, end offset taken over); any other piece starts a word. A list
// that begins with a "##" piece has no word to extend: that piece starts a word as it is.
std::vector<StringOffsetsPair> GroupSubWords(const std::vector<StringOffsetsPair>& pieces);

}  // namespace draventa::tokenizers::wordpiecetokenizer
