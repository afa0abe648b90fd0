/*
 * Runs token classification with a BERT model. The text, lowercased when the folder asks for it,
 * is cut into word pieces and framed with "[CLS]" and "[SEP]". The framed pieces are checked
 * against the position table and the vocabulary, then encoded, and only the pieces that open a
 * word get a row of logits. GroupWords walks the same unframed pieces to build word offsets, so
 * the j-th row belongs to the j-th word. Classify takes the best label of each row, cuts each
 * word's text from the caller's input by character offsets, and can merge words into entities.
 * LoadTokenClassification refuses a model with no classifier.
 */
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"

#include <cmath>

#include "common/strings.h"
#include "common/utf8.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "mirel/ag/ag.h"

namespace draventa::tasks::tokenclassification::bert {
namespace {

namespace mbert = models::bert;
namespace ag = mirel::ag;

// Case-insensitive for ASCII letters only: any other byte, including each byte of a multi-byte
// UTF-8 character, must match exactly, so "[cls]" equals "[CLS]" but lengths must agree byte for
// byte.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Characters [start, end) of `text`, counted as the tokenizers count them (an invalid byte is one
// character); a range past the end is cut at the end.
std::string CutChars(std::string_view text, std::int64_t start, std::int64_t end) {
  std::size_t i = 0;
  std::int64_t c = 0;
  // Both loops stop at the end of the text, so a range past it shrinks: on "abcde", start 3 and
  // end 10 give "de", and start 7 gives "".
  while (i < text.size() && c < start) {
    i += common::DecodeRune(text, i).width;
    ++c;
  }
  const std::size_t from = i;
  while (i < text.size() && c < end) {
    i += common::DecodeRune(text, i).width;
    ++c;
  }
  return std::string(text.substr(from, i - from));
}

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

// substr(0, 2) of a one-byte or empty piece is the whole piece, so such a piece is never taken for
// a "##" continuation.
bool isSpecialToken(std::string_view piece) {
  return piece.substr(0, 2) == "##" || EqualsFold(piece, "[CLS]") || EqualsFold(piece, "[SEP]") ||
         EqualsFold(piece, "[MASK]");
}

// Example: pieces "un", "##able", "to" give two words, the first spanning from the Start of "un"
// to the End of "##able".
std::vector<tokenizers::OffsetsType> GroupWords(
    const std::vector<tokenizers::StringOffsetsPair>& pieces) {
  std::vector<tokenizers::OffsetsType> words;
  bool open = false;
  for (const auto& p : pieces) {
    if (!isSpecialToken(p.String)) {
      words.push_back(p.Offsets);
      open = true;
    } else if (open && p.String.substr(0, 2) == "##") {
      words.back().End = p.Offsets.End;
    } else {
      open = false;
    }
  }
  return words;
}

models::bert::TensorPtr ModelForTokenClassification::EncodeAndReduce(
    const std::vector<std::string>& pieces) const {
  models::bert::TensorPtr encoded = Model->Bert->EncodeRows(pieces);
  if (encoded == nullptr) return nullptr;
  std::vector<models::bert::TensorPtr> kept;
  // The index i counts the framed pieces, so encoded row 0 is "[CLS]" and is skipped with the
  // other markers and continuations.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!isSpecialToken(pieces[i])) kept.push_back(ag::RowView(encoded, static_cast<int>(i)));
  }
  // Every vector is computed, kept or not, before the rows are taken.
  encoded->Value();
  // Null when no piece opens a word, for example when the text holds only markers.
  if (kept.empty()) return nullptr;
  return ag::Stack(kept);
}

models::bert::TensorPtr ModelForTokenClassification::Classify(
    const std::vector<std::string>& pieces) const {
  models::bert::TensorPtr kept = EncodeAndReduce(pieces);
  if (kept == nullptr) return nullptr;
  return Model->ClassifyRows(kept);
}

// Subtracting the maximum keeps every exponent at or below 1. Example: logits [1, 3, 3] give
// exponents [e^-2, 1, 1], sum about 2.135, best index 1 (the strict > keeps the first of a tie),
// and score about 0.468.
common::Result<std::pair<std::string, double>> TokenClassification::getBestClass(
    const double* logits, std::size_t n) const {
  if (n == 0) return common::Error("token classification: the classifier has no outputs");
  // Softmax, then the first index of the largest probability.
  double max = logits[0];
  for (std::size_t i = 1; i < n; ++i) max = std::fmax(max, logits[i]);
  double sum = 0;
  std::size_t best = 0;
  // Starting below any exponent makes index 0 the first candidate.
  double best_exp = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = std::exp(logits[i] - max);
    sum += e;
    if (e > best_exp) {
      best_exp = e;
      best = i;
    }
  }
  if (best >= Labels.size()) {
    return common::Error(common::Sprintf(
        "token classification: classifier output %zu has no label (%zu labels)", best,
        Labels.size()));
  }
  return std::pair<std::string, double>(Labels[best], best_exp / sum);
}

common::Result<Response> TokenClassification::Classify(const common::context::Context&,
                                                       std::string_view text,
                                                       const Parameters& params) const {
  const std::vector<tokenizers::StringOffsetsPair> tokens =
      doLowerCase ? Tokenizer.Tokenize(internal::ToLower(text)) : Tokenizer.Tokenize(text);
  const mbert::Model& bert = *Model.Model->Bert;
  // The +2 counts the "[CLS]" and "[SEP]" pieces: 511 tokens against a table of 512 positions fail
  // as 513.
  RETURN_IF_ERROR(internal::CheckLength(tokens.size() + 2, bert.Config.MaxPositionEmbeddings,
                                        ErrInputTooLong()));
  std::vector<std::string> pieces;
  pieces.reserve(tokens.size() + 2);
  pieces.emplace_back("[CLS]");
  for (const auto& t : tokens) pieces.push_back(t.String);
  pieces.emplace_back("[SEP]");
  RETURN_IF_ERROR(internal::bert::CheckPieces(bert, pieces));

  const std::vector<tokenizers::OffsetsType> words = GroupWords(tokens);
  Response r;
  // A text with no word returns an empty response without running the model. A non-empty word list
  // means at least one piece opens a word, so EncodeAndReduce has a row to keep.
  if (words.empty()) return r;
  models::bert::TensorPtr logits = Model.Classify(pieces);
  const auto value = logits->Value();
  const std::span<const int> shape = value->Shape();
  const auto data = value->Data().F64();
  const std::size_t rows = static_cast<std::size_t>(shape[0]);
  const std::size_t cols = static_cast<std::size_t>(shape[1]);
  // Words and rows are built by separate walks over the same pieces, and this check ties them
  // together before any row is indexed by word.
  if (rows != words.size()) {
    return common::Error(common::Sprintf(
        "token classification: %zu words but %zu rows of logits", words.size(), rows));
  }
  r.Tokens.reserve(words.size());
  for (std::size_t j = 0; j < words.size(); ++j) {
    // Row j is read as row-major data starting at j * cols: with 9 labels, word 2 starts at
    // element 18.
    ASSIGN_OR_RETURN(auto best, getBestClass(data.data() + j * cols, cols));
    Token t;
    t.Start = words[j].Start;
    t.End = words[j].End;
    // The text is cut from the caller's input, not from the lowered copy that was tokenized.
    t.Text = CutChars(text, t.Start, t.End);
    t.Label = std::move(best.first);
    t.Score = best.second;
    r.Tokens.push_back(std::move(t));
  }
  // Only the exact string "simple" aggregates; any other value keeps one token per word.
  if (params.AggregationStrategy == "simple") r.Tokens = AggregateSimple(r.Tokens);
  return r;
}

common::Result<std::vector<std::string>> ID2Label(
    const std::map<std::string, std::string>& labels) {
  return internal::bert::ParseID2Label(labels);
}

common::Result<std::unique_ptr<TokenClassification>> LoadTokenClassification(
    const std::string& model_path) {
  const internal::bert::FolderOptions options{
      .Task = "token classification", .Head = "token-classification", .Labels = ID2Label};
  ASSIGN_OR_RETURN(auto folder,
                   internal::bert::LoadFolder<mbert::ModelForTokenClassification>(
                       model_path, options, [](const auto& m) { return m.Classifier != nullptr; }));
  return std::make_unique<TokenClassification>(ModelForTokenClassification(std::move(folder.Model)),
                                               std::move(folder.Tokenizer),
                                               std::move(folder.Labels), folder.DoLowerCase);
}

}  // namespace draventa::tasks::tokenclassification::bert
