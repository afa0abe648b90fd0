// The English sentence tokenizer: the default word tokenizer with English end-mark lists, an
// extra pass for words with several periods, list numbers and closing quotes, and the assembly of
// the whole over the built-in English parameters.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "sentences/annotations.h"
#include "sentences/storage.h"
#include "sentences/word_tokenizer.h"

namespace sentences::english {

// The default word tokenizer with the English lists of sentence-end and unreliable-end marks. A
// plain final period is not a sentence-end mark here: the type pass decides on it.
class WordTokenizer final : public DefaultWordTokenizer {
 public:
  explicit WordTokenizer(std::shared_ptr<const PunctStrings> punct);

  bool HasSentEndChars(const Token& t) const override;
  bool HasUnreliableEndChars(const Token& t) const override;

 private:
  MarkList sent_end_suffixes_;
  MarkList sent_end_infixes_;
  MarkList unreliable_end_suffixes_;
};

// Words with several periods ("U.S.", "e.g."), list numbers and closing quotes: marks them as
// abbreviations unless the next word clearly starts a sentence. Runs last, so it has the last word.
class MultiPunctWordAnnotation final : public AnnotateTokens {
 public:
  MultiPunctWordAnnotation(std::shared_ptr<Storage> storage,
                           std::shared_ptr<const TokenParser> parser,
                           std::shared_ptr<const TokenGrouper> grouper,
                           std::shared_ptr<const Ortho> ortho)
      : storage_(std::move(storage)),
        parser_(std::move(parser)),
        grouper_(std::move(grouper)),
        ortho_(std::move(ortho)) {}
  void Annotate(std::span<Token> tokens) const override;

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const TokenParser> parser_;
  std::shared_ptr<const TokenGrouper> grouper_;
  std::shared_ptr<const Ortho> ortho_;
};

// Builds the English sentence tokenizer over `storage`, or over the built-in English parameters
// when `storage` is null. Adds the abbreviations "sgt", "gov" and "no" to the storage in place,
// so a caller's storage gains them too. Fails only when the built-in parameters cannot be read.
common::Result<DefaultSentenceTokenizer> NewSentenceTokenizer(
    std::shared_ptr<Storage> storage = nullptr);

}  // namespace sentences::english
