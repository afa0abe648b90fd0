// Text encoding over a converted BERT model folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/tasks/textencoding/textencoding.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tasks::textencoding::bert {

// "input sequence too long": the text's word pieces with the two markers outnumber the model's
// "max_position_embeddings". Returned wrapped as "input sequence too long: <count> > <max>".
const common::Error& ErrInputTooLong();

// Read-only after loading: Encode may be called from several threads at once.
class TextEncoding final : public textencoding::Interface {
 public:
  TextEncoding(std::shared_ptr<const models::bert::ModelForSequenceEncoding> model,
               tokenizers::wordpiecetokenizer::WordPieceTokenizer tokenizer, bool do_lower_case)
      : Model(std::move(model)), Tokenizer(std::move(tokenizer)), doLowerCase(do_lower_case) {}

  // Frames the text as "[CLS]", its word pieces (lower-cased first when the model folder says
  // so), "[SEP]", and returns the pooled vector. A "[SEP]" written in a text that is not
  // lower-cased starts a new segment; more segments than the model has token types is an error.
  // The context is not looked at.
  common::Result<Response> Encode(const common::context::Context& ctx, std::string_view text,
                                  int pooling_strategy) const override;

  std::shared_ptr<const models::bert::ModelForSequenceEncoding> Model;
  tokenizers::wordpiecetokenizer::WordPieceTokenizer Tokenizer;

 private:
  bool doLowerCase;
};

// Loads the task from a converted model folder: "vocab.txt", "tokenizer_config.json" and
// "mirel_model.bin".
// Each file error names the file; the model file must hold the task's whole model and cover
// the vocabulary (internal::bert::LoadFolder).
common::Result<std::unique_ptr<TextEncoding>> LoadTextEncoding(const std::string& model_path);

}  // namespace draventa::tasks::textencoding::bert
