// Text classification over a converted BERT sequence-classification model folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tasks/textclassification/textclassification.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tasks::textclassification::bert {

// "input sequence too long", returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Read-only after loading.
class TextClassification final : public textclassification::Interface {
 public:
  TextClassification(std::shared_ptr<const models::bert::ModelForSequenceClassification> model,
                     tokenizers::wordpiecetokenizer::WordPieceTokenizer tokenizer,
                     std::vector<std::string> labels, bool do_lower_case)
      : Model(std::move(model)),
        Tokenizer(std::move(tokenizer)),
        Labels(std::move(labels)),
        doLowerCase(do_lower_case) {}

  // Every label with its probability, best first; equal scores keep the order of their labels.
  // The text is framed as for text encoding, with the same segment check. The context is not
  // looked at.
  common::Result<Response> Classify(const common::context::Context& ctx,
                                    std::string_view text) const override;

  std::shared_ptr<const models::bert::ModelForSequenceClassification> Model;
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
common::Result<std::unique_ptr<TextClassification>> LoadTextClassification(
    const std::string& model_path);

// The labels of an "id2label" map by index; "LABEL_0" and "LABEL_1" for an empty map. A key that
// is not a decimal integer fails with an error naming the key; a key outside 0..n-1 (n keys) names
// no entry and is left out.
common::Result<std::vector<std::string>> ID2Label(const std::map<std::string, std::string>& labels);

}  // namespace draventa::tasks::textclassification::bert
