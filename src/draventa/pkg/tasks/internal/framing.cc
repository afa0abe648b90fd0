/*
 * Lower-cases text and frames it as "[CLS]", its word pieces, then "[SEP]". Also guards the length
 * of the pieces and runs the load-time checks that a model read from file is complete and that its
 * vocabulary and tables cover "vocab.txt". IsCompleteBert must hold before CheckVocabularies is
 * called, because CheckVocabularies dereferences the embeddings.
 */
#include "draventa/pkg/tasks/internal/framing.h"

#include <utf8proc.h>

#include "common/strings.h"
#include "draventa/pkg/models/models.h"

namespace draventa::tasks::internal {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII fast path: only A to Z change, and each input byte gives one output byte.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    // An invalid or cut-off sequence consumes one byte and emits U+FFFD, which takes three bytes
    // in UTF-8, so the output can grow: a lone 0xFF byte becomes three bytes.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    } else {
      // For example, "É" is read with n = 2 and is encoded back as "é", also two bytes.
      c = utf8proc_tolower(c);
    }
    // Four bytes hold the longest UTF-8 encoding of one code point.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::vector<std::string> FrameText(
    const tokenizers::wordpiecetokenizer::WordPieceTokenizer& tokenizer, std::string_view text,
    bool lower_case) {
  std::vector<tokenizers::StringOffsetsPair> tokens;
  if (lower_case) {
    tokens = tokenizer.Tokenize(ToLower(text));
  } else {
    tokens = tokenizer.Tokenize(text);
  }
  std::vector<std::string> pieces;
  pieces.reserve(tokens.size() + 2);
  pieces.emplace_back("[CLS]");
  for (auto& t : tokens) pieces.push_back(std::move(t.String));
  pieces.emplace_back("[SEP]");
  return pieces;
}

common::Status CheckLength(const std::vector<std::string>& pieces, int max,
                           const common::Error& too_long) {
  // A negative max is treated as 0, so any piece fails. With max 512 and 514 pieces, the message
  // reads "<too_long>: 514 > 512".
  if (pieces.size() > static_cast<std::size_t>(max < 0 ? 0 : max)) {
    return common::Error(
        common::Sprintf("%s: %zu > %d", too_long.message().c_str(), pieces.size(), max), too_long);
  }
  return common::OkStatus();
}

bool IsCompleteBert(const models::bert::Model* bert) {
  if (bert == nullptr || bert->Encoder == nullptr || bert->Pooler == nullptr) return false;
  const auto* e = bert->Embeddings.get();
  return e != nullptr && e->Vocab != nullptr && e->Tokens != nullptr && e->Positions != nullptr &&
         e->TokenTypes != nullptr && e->Norm != nullptr;
}

namespace {

// Whether every row of the table is present.
bool RowsPresent(const mirel::nn::embedding::Model& table, std::size_t rows) {
  if (table.Weights.size() < rows || static_cast<std::size_t>(table.Size) < rows) return false;
  for (std::size_t i = 0; i < rows; ++i) {
    if (table.Weights[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

common::Status CheckVocabularies(const vocabulary::Vocabulary& vocab, const std::string& vocab_path,
                                 const models::bert::Model& bert, const std::string& model_path) {
  for (const char* token : {"[CLS]", "[SEP]", "[UNK]"}) {
    if (!vocab.ID(token).second) {
      return models::ModelFileError(
          vocab_path,
          common::Error(common::Sprintf("the vocabulary lacks the special token \"%s\"", token)));
    }
  }
  const models::bert::Embeddings& e = *bert.Embeddings;
  const vocabulary::Vocabulary& inside = *e.Vocab;
  // Only presence is checked, so a term of "vocab.txt" may sit under a different id inside the
  // model.
  for (std::string_view term : vocab.Items()) {
    if (!inside.ID(term).second) {
      return models::ModelFileError(
          model_path, common::Error("the vocabulary inside the model file lacks " +
                                    common::Quote(term) + ", which \"vocab.txt\" holds"));
    }
  }
  // Rows are counted against the model's own vocabulary, so every id that vocabulary hands out has
  // a row.
  if (!RowsPresent(*e.Tokens, inside.Size())) {
    return models::ModelFileError(
        model_path, common::Error(common::Sprintf(
                        "the word table holds fewer rows than the %zu terms of its vocabulary",
                        inside.Size())));
  }
  const int positions = bert.Config.MaxPositionEmbeddings;
  // Negative positions are refused before the size_t cast. The token-type table needs at least one
  // row, for segment 0.
  if (positions < 0 || !RowsPresent(*e.Positions, static_cast<std::size_t>(positions)) ||
      !RowsPresent(*e.TokenTypes, 1)) {
    return models::ModelFileError(
        model_path, common::Error("the position or token-type table is incomplete"));
  }
  return common::OkStatus();
}

}  // namespace draventa::tasks::internal
