// The sentence-piece tokenizer of the Marian and Pegasus models: text to pieces and pieces to ids
// through a term table, and back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/tokenizers/sentencepiece/internal/sentencepiece.h"
#include "wendrill/vocabulary/vocabulary.h"

namespace draventa::tokenizers::sentencepiece {

// Built once, then only read: every operation may run on several threads at once.
class Tokenizer {
 public:
  Tokenizer(internal::Sentencepiece sp, std::shared_ptr<const wendrill::vocabulary::Vocabulary> vocab)
      : sp_(std::move(sp)), vocab_(std::move(vocab)) {}

  // The pieces of `text` (blanks as U+2581, a U+2581 in front).
  std::vector<std::string> Tokenize(std::string_view text) const;
  // Each piece's id in the term table; a piece that is not a term gets the id of "<unk>". When
  // "<unk>" is missing too, the error "unknown token ID not found for token <quoted piece>".
  common::Result<std::vector<std::int64_t>> TokensToIDs(std::span<const std::string> tokens) const;
  // Each id's term; an id without a term is the error "unknown token string value for ID <id>".
  common::Result<std::vector<std::string>> IDsToTokens(std::span<const std::int64_t> ids) const;
  // Joins pieces into text: a piece's leading U+2581 becomes a blank (dropped for the first
  // piece); other markers stay.
  std::string Detokenize(std::span<const std::string> tokens) const;

  const internal::Sentencepiece& Model() const { return sp_; }
  const wendrill::vocabulary::Vocabulary& Vocab() const { return *vocab_; }

 private:
  internal::Sentencepiece sp_;
  std::shared_ptr<const wendrill::vocabulary::Vocabulary> vocab_;
};

// Reads a model folder: "spiece.model" with its own term table when the folder has no
// "vocab.json"; else "vocab.json" as the term table and "source.spm" as the model. Errors:
// "loading vocabulary from file <path>: <cause>" and "loading sentence-piece from file <path>:
// <cause>".
common::Result<Tokenizer> NewFromModelFolder(const std::string& folder, bool lowercase);

// The file of `folder` that NewFromModelFolder reads the term table from: "vocab.json" when the
// folder has one, else "spiece.model".
std::string TermTablePath(const std::string& folder);

}  // namespace draventa::tokenizers::sentencepiece
