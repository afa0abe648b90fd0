#include "draventa/pkg/tasks/textencoding/bert/bert.h"

#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "mirel/ag/operator.h"

namespace draventa::tasks::textencoding::bert {

namespace mbert = models::bert;

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

common::Result<Response> TextEncoding::Encode(const common::context::Context&,
                                              std::string_view text, int pooling_strategy) const {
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
  // Every head's model file holds the BERT part that encoding reads.
  ASSIGN_OR_RETURN(auto folder,
                   internal::bert::LoadFolder<mbert::ModelForSequenceEncoding>(
                       model_path, {.Task = "text encoding", .Head = "sequence-encoding"},
                       [](const auto&) { return true; }));
  return std::make_unique<TextEncoding>(std::move(folder.Model), std::move(folder.Tokenizer),
                                        folder.DoLowerCase);
}

}  // namespace draventa::tasks::textencoding::bert
