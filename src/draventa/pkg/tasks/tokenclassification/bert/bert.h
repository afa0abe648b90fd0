// Token classification over a converted BERT token-classification model folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tasks/tokenclassification/tokenclassification.h"
#include "draventa/pkg/tokenizers/tokenizers.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tasks::tokenclassification::bert {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Whether a piece gets no row of logits: a continuation ("##...") or a marker ("[CLS]", "[SEP]",
// "[MASK]" in any case).
bool isSpecialToken(std::string_view piece);

// The words of the pieces, each with the offsets from its first piece's Start to its last piece's
// End: a "##" piece extends the word before it, a marker piece (isSpecialToken) belongs to no word
// and ends the word before it, any other piece opens a word. So the j-th word is the j-th piece
// for which isSpecialToken is false, and words and rows of logits stay in step even when the text
// itself holds a "[CLS]", "[SEP]" or "[MASK]".
std::vector<tokenizers::OffsetsType> GroupWords(
    const std::vector<tokenizers::StringOffsetsPair>& pieces);

// The models' token-classification head, reading only the vectors of word-initial pieces.
class ModelForTokenClassification {
 public:
  explicit ModelForTokenClassification(
      std::shared_ptr<const models::bert::ModelForTokenClassification> model)
      : Model(std::move(model)) {}

  // The vectors of the framed pieces for which isSpecialToken is false, in order, as the rows of
  // one matrix (null when there is none).
  models::bert::TensorPtr EncodeAndReduce(const std::vector<std::string>& pieces) const;
  // The classifier on each vector of EncodeAndReduce: one row of logits per word (null for none).
  models::bert::TensorPtr Classify(const std::vector<std::string>& pieces) const;

  std::shared_ptr<const models::bert::ModelForTokenClassification> Model;
};

// Read-only after loading.
class TokenClassification final : public tokenclassification::Interface {
 public:
  TokenClassification(ModelForTokenClassification model,
                      tokenizers::wordpiecetokenizer::WordPieceTokenizer tokenizer,
                      std::vector<std::string> labels, bool do_lower_case)
      : Model(std::move(model)),
        Tokenizer(std::move(tokenizer)),
        Labels(std::move(labels)),
        doLowerCase(do_lower_case) {}

  // One token per word of the text with the best label of its first piece, or the entities of
  // AggregateSimple when `params.AggregationStrategy` is exactly "simple". The context is not
  // looked at.
  common::Result<Response> Classify(const common::context::Context& ctx, std::string_view text,
                                    const Parameters& params) const override;

  // The label of the largest probability of one row of logits (the first on a tie) and that
  // probability. Fails for an empty row or an index past Labels.
  common::Result<std::pair<std::string, double>> getBestClass(const double* logits,
                                                              std::size_t n) const;

  ModelForTokenClassification Model;
  tokenizers::wordpiecetokenizer::WordPieceTokenizer Tokenizer;
  // The label of each classifier output, by output index.
  std::vector<std::string> Labels;

 private:
  bool doLowerCase;
};

// Loads the task from a converted model folder: "vocab.txt", "tokenizer_config.json",
// "config.json" (for the labels) and "mirel_model.bin".
// Each file error names the file; the model file must hold the task's whole model and cover
// the vocabulary (internal::bert::LoadFolder).
common::Result<std::unique_ptr<TokenClassification>> LoadTokenClassification(
    const std::string& model_path);

// The labels of an "id2label" map by index; "LABEL_0" and "LABEL_1" for an empty map. A key that
// is not a decimal integer fails with the conversion error; a key outside 0..n-1 (n keys) names no
// entry and is left out.
common::Result<std::vector<std::string>> ID2Label(const std::map<std::string, std::string>& labels);

}  // namespace draventa::tasks::tokenclassification::bert
