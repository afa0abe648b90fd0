// Shared steps of the BERT task front ends: framing a text into word pieces and the length guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"
#include "draventa/pkg/vocabulary/vocabulary.h"

namespace draventa::tasks::internal {

// Unicode lower-casing of the whole text, character by character; a byte that does not start a
// valid UTF-8 sequence becomes U+FFFD (an all-ASCII text is only lower-cased).
std::string ToLower(std::string_view text);

// "[CLS]", the word pieces of `text` (lower-cased first when `lower_case` is set), "[SEP]".
std::vector<std::string> FrameText(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case);

// Fails with "<too_long>: <count> > <max>" (wrapping `too_long`) when the pieces outnumber `max`.
common::Status CheckLength(const std::vector<std::string>& pieces, int max,
                           const common::Error& too_long);

// Whether a BERT model read from a model file has every part a forward pass needs. A file written
// from the bare model, or from a record of another family, reads as a head whose BERT part is
// missing or empty.
bool IsCompleteBert(const models::bert::Model* bert);

// Checks, once at load, what every later encoding relies on (a failure there would stop the
// program): the word-piece vocabulary (`vocab`, read from `vocab_path`) holds the special tokens
// "[CLS]", "[SEP]" and "[UNK]"; every one of its terms is in the vocabulary inside the model file
// (`model_path`), whose every id has a row in the word table; the position table has a row for
// each position up to "max_position_embeddings", and the token-type table at least one.
// `bert` must be complete (IsCompleteBert). The errors name the file and the way out
// (models::ModelFileError).
common::Status CheckVocabularies(const vocabulary::Vocabulary& vocab, const std::string& vocab_path,
                                 const models::bert::Model& bert, const std::string& model_path);

}  // namespace draventa::tasks::internal
