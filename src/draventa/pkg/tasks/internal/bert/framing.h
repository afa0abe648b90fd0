// The framing shared by the BERT task front ends: a text into "[CLS]", its word pieces, "[SEP]",
// the check of caller-written pieces against the model, and the labels of "id2label".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tokenizers/tokenizers.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tasks::internal::bert {

// "[CLS]", the word pieces of `text` (lower-cased first when `lower_case` is set), "[SEP]".
std::vector<std::string> FrameText(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case);

// The word pieces of `text` with their offsets, every "[MASK]" written in it one piece of its own
// wherever it stands (also before a full stop or inside a word, where the tokenizer alone would
// split it up); with `lower_case` set the text around the markers is lower-cased first, the
// markers keep their capitals. Offsets count characters of `text`.
std::vector<tokenizers::StringOffsetsPair> TokenizeKeepingMasks(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case);

// Whether the pieces can go through the model without stopping it: each is in the vocabulary stored
// in the model file and its id has a row in the word table, they fit the position table, and the
// token type that each "[SEP]" moves on to has a row. Fails with an error naming the first
// offending piece otherwise. Meant for pieces whose text comes from the caller (a "[SEP]" written
// in the text moves the type on too).
common::Status CheckPieces(const models::bert::Model& bert, const std::vector<std::string>& pieces);

// The labels of an "id2label" map by index ("LABEL_0" and "LABEL_1" for an empty map). A key that
// is not a decimal integer (optional sign, digits) within 64 bits fails with an error naming the
// key; a key outside 0..n-1 (n keys) names no entry and is left out.
common::Result<std::vector<std::string>> ParseID2Label(
    const std::map<std::string, std::string>& labels);

}  // namespace draventa::tasks::internal::bert
