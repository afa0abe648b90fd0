#include "draventa/pkg/tasks/textencoding/bert/bert.h"

#include "draventa/pkg/models/models.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/ag/operator.h"
#include "mirel/nn/modelfile.h"

namespace draventa::tasks::textencoding::bert {

namespace mbert = models::bert;

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

common::Result<Response> TextEncoding::Encode(const context::Context&, std::string_view text,
                                              int pooling_strategy) const {
  const std::vector<std::string> pieces = internal::bert::FrameText(Tokenizer, text, doLowerCase);
  RETURN_IF_ERROR(
      internal::CheckLength(pieces.size(), Model->Bert->Config.MaxPositionEmbeddings, ErrInputTooLong()));
  // A "[SEP]" written in a text that is not lower-cased stays one piece and moves the token type
  // on, possibly past the model's table.
  RETURN_IF_ERROR(internal::bert::CheckPieces(*Model->Bert, pieces));
  // No gradient is ever taken here: each intermediate value goes as soon as it has been read, so a
  // sentence in flight holds its live values only.
  const mirel::ag::ForwardOnlyScope forward_only;
  ASSIGN_OR_RETURN(
      mirel::mat::TensorPtr pooled,
      Model->Encode(pieces, static_cast<mbert::PoolingStrategyType>(pooling_strategy)));
  return Response{std::dynamic_pointer_cast<mirel::mat::Matrix>(pooled->Value())};
}

common::Result<std::unique_ptr<TextEncoding>> LoadTextEncoding(const std::string& model_path) {
  const std::string vocab_path = models::JoinPath(model_path, "vocab.txt");
  auto vocab = vocabulary::NewFromFile(vocab_path);
  if (!vocab.ok()) {
    return common::Error::Wrap("failed to load vocabulary for text encoding",
                               models::ModelFileError(vocab_path, vocab.error()));
  }
  auto shared_vocab = std::make_shared<const vocabulary::Vocabulary>(std::move(vocab).value());

  const std::string tok_config_path = models::JoinPath(model_path, "tokenizer_config.json");
  auto tok_config = mbert::ConfigFromFile<mbert::TokenizerConfig>(tok_config_path);
  if (!tok_config.ok()) {
    return common::Error::Wrap("failed to load tokenizer config for text encoding",
                               models::ModelFileError(tok_config_path, tok_config.error()));
  }

  const std::string model_file = models::JoinPath(model_path, mirel::nn::kModelFileName);
  auto model = mirel::nn::LoadFromFile<mbert::ModelForSequenceEncoding>(model_file);
  if (!model.ok()) {
    return common::Error::Wrap("failed to load bert model",
                               models::ModelFileError(model_file, model.error()));
  }
  if (!internal::bert::IsCompleteBert((*model)->Bert.get())) {
    return common::Error::Wrap(
        "failed to load bert model",
        models::ModelFileError(model_file,
                               common::Error("the model file holds no BERT sequence-encoding model")));
  }
  if (auto checked = internal::bert::CheckVocabularies(*shared_vocab, vocab_path, *(*model)->Bert, model_file);
      !checked.ok()) {
    return common::Error::Wrap("failed to load bert model", checked.error());
  }
  return std::make_unique<TextEncoding>(
      std::move(model).value(), tokenizers::wordpiecetokenizer::New(std::move(shared_vocab)),
      tok_config->DoLowerCase);
}

}  // namespace draventa::tasks::textencoding::bert
