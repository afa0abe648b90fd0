// Annotation passes that mark sentence breaks and abbreviations on word tokens, the orthographic
// heuristic they share, and the sentence tokenizer that cuts a text at the marked breaks.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sentences/storage.h"
#include "sentences/token.h"
#include "sentences/word_tokenizer.h"

namespace sentences {

class AnnotateTokens {
 public:
  virtual ~AnnotateTokens() = default;
  // Sets or clears the SentBreak and Abbr flags of the tokens in place.
  virtual void Annotate(std::span<Token> tokens) const = 0;
};

class Ortho {
 public:
  virtual ~Ortho() = default;
  // 1 when the token starts a sentence, 0 when it does not, -1 when unknown; 0 for no token.
  virtual int Heuristic(const Token* token) const = 0;
};

// Marks each token on its own: sentence-end characters break; a final period breaks unless the
// word before it is a known abbreviation.
class TypeBasedAnnotation final : public AnnotateTokens {
 public:
  TypeBasedAnnotation(std::shared_ptr<Storage> storage, std::shared_ptr<const PunctStrings> punct,
                      std::shared_ptr<const TokenExistential> existential)
      : storage_(std::move(storage)), punct_(std::move(punct)), existential_(std::move(existential)) {}
  void Annotate(std::span<Token> tokens) const override;

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const PunctStrings> punct_;
  std::shared_ptr<const TokenExistential> existential_;
};

// The orthographic heuristic over the trained OrthoContext table.
class OrthoContext final : public Ortho {
 public:
  OrthoContext(std::shared_ptr<Storage> storage, std::shared_ptr<const PunctStrings> punct,
               std::shared_ptr<const TokenType> type, std::shared_ptr<const TokenFirst> first);
  int Heuristic(const Token* token) const override;

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const PunctStrings> punct_;
  std::shared_ptr<const TokenType> type_;
  std::shared_ptr<const TokenFirst> first_;
  // The characters of Punctuation(), each as its own text.
  std::vector<std::string> punctuation_;
};

// Decides on tokens that end in a period by looking at the next token: collocations, sentence
// starters after abbreviations and ellipses, and initials and numbers.
class TokenBasedAnnotation final : public AnnotateTokens {
 public:
  TokenBasedAnnotation(std::shared_ptr<Storage> storage, std::shared_ptr<const PunctStrings> punct,
                       std::shared_ptr<const TokenParser> parser,
                       std::shared_ptr<const TokenGrouper> grouper, std::shared_ptr<const Ortho> ortho)
      : storage_(std::move(storage)),
        punct_(std::move(punct)),
        parser_(std::move(parser)),
        grouper_(std::move(grouper)),
        ortho_(std::move(ortho)) {}
  void Annotate(std::span<Token> tokens) const override;

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const PunctStrings> punct_;
  std::shared_ptr<const TokenParser> parser_;
  std::shared_ptr<const TokenGrouper> grouper_;
  std::shared_ptr<const Ortho> ortho_;
};

// Cuts texts into sentences after every token that the annotation passes mark as a break.
class DefaultSentenceTokenizer {
 public:
  DefaultSentenceTokenizer(std::shared_ptr<Storage> storage,
                           std::shared_ptr<const WordTokenizer> word_tokenizer,
                           std::shared_ptr<const PunctStrings> punct,
                           std::vector<std::shared_ptr<const AnnotateTokens>> annotations)
      : storage_(std::move(storage)),
        word_tokenizer_(std::move(word_tokenizer)),
        punct_(std::move(punct)),
        annotations_(std::move(annotations)) {}

  // The sentences of `text` in order; they cover the text without gaps. None for the empty text.
  std::vector<Sentence> Tokenize(std::string_view text) const;

  // The word tokens of `text` after all annotation passes.
  std::vector<Token> AnnotatedTokens(std::string_view text) const;

  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const std::vector<std::shared_ptr<const AnnotateTokens>>& annotations() const {
    return annotations_;
  }

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const WordTokenizer> word_tokenizer_;
  std::shared_ptr<const PunctStrings> punct_;
  std::vector<std::shared_ptr<const AnnotateTokens>> annotations_;
};

}  // namespace sentences
