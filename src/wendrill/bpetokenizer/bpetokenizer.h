// The byte-level BPE tokenizer of the BART family: "vocab.json" and "merges.txt" of a model
// folder, text to ids with byte offsets into the text, and ids back to text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "wendrill/bytelevelpretokenizer/bytelevelpretokenizer.h"
#include "wendrill/encodings/encodings.h"
#include "wendrill/models/bpemodel/bpemodel.h"
#include "wendrill/vocabulary/vocabulary.h"

namespace wendrill::bpetokenizer {

// Built once, then only read: Encode and Detokenize may run on several threads at once (but not
// while SetExtraSpecialTokens runs).
class BPETokenizer {
 public:
  BPETokenizer(std::shared_ptr<const vocabulary::Vocabulary> vocab,
               std::shared_ptr<const models::bpemodel::MergeMap> merges);

  // Replaces the texts that Detokenize writes for special ids.
  void SetExtraSpecialTokens(std::unordered_map<std::int64_t, std::string> tokens) {
    extra_special_token_ids_ = std::move(tokens);
  }

  // The tokens of `text` (no start or end markers), with byte offsets into `text`, word index 0
  // and type id 0. Input that is not valid UTF-8 is accepted: each invalid byte is a character of
  // its own, so every offset stays inside `text` and the tokens cover it in order.
  common::Result<encodings::Encoding> Encode(std::string_view text) const;

  // The text of `ids`: an id of the extra special tokens gives its text as it is; any other id
  // gives its term with every byte-alphabet character turned back into its byte, and the bytes
  // are read as UTF-8 (an invalid byte becomes U+FFFD). Ids without a term are skipped.
  std::string Detokenize(std::span<const std::int64_t> ids) const;

  const vocabulary::Vocabulary& Vocab() const { return *vocab_; }

 private:
  bytelevelpretokenizer::ByteLevelPreTokenizer pre_tokenizer_;
  std::shared_ptr<const vocabulary::Vocabulary> vocab_;
  models::bpemodel::BPEModel model_;
  std::unordered_map<std::int64_t, std::string> extra_special_token_ids_;
};

// Reads "vocab.json" and "merges.txt" of `folder`. Errors: "loading vocabulary from file <path>:
// <cause>" and "loading merges from file <path>: <cause>".
common::Result<BPETokenizer> NewFromModelFolder(const std::string& folder);

}  // namespace wendrill::bpetokenizer
