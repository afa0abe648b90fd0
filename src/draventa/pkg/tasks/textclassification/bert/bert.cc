/*
 * Implements BERT text classification. Classify frames the text into word pieces and checks their
 * count and segments against the model. It then runs the classifier and turns the logits into
 * probabilities, with the labels ordered best first. LoadTextClassification builds the task from a
 * model folder through the shared BERT folder loader, and ID2Label supplies the labels.
 */
#include "draventa/pkg/tasks/textclassification/bert/bert.h"

#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "draventa/pkg/utils/sliceutils/sliceutils.h"

namespace draventa::tasks::textclassification::bert {
namespace {

namespace mbert = models::bert;

}  // namespace

// A function-local static: it is built on the first call, and every call returns the same object.
const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

common::Result<std::vector<std::string>> ID2Label(
    const std::map<std::string, std::string>& labels) {
  return internal::bert::ParseID2Label(labels);
}

common::Result<Response> TextClassification::Classify(const common::context::Context&,
                                                      std::string_view text) const {
  const std::vector<std::string> pieces = internal::bert::FrameText(Tokenizer, text, doLowerCase);
  RETURN_IF_ERROR(
      internal::CheckLength(pieces.size(), Model->Bert->Config.MaxPositionEmbeddings, ErrInputTooLong()));
  // A "[SEP]" written in a text that is not lower-cased stays one piece and moves the token type
  // on, possibly past the model's table.
  RETURN_IF_ERROR(internal::bert::CheckPieces(*Model->Bert, pieces));
  // The logits hold one value per classifier output; Softmax below turns them into probabilities.
  mirel::mat::TensorPtr logits = Model->Classify(pieces);
  auto value = std::dynamic_pointer_cast<mirel::mat::Matrix>(logits->Value());
  auto probs_list = value->Softmax()->Data().F64();
  std::vector<double> scores(probs_list.begin(), probs_list.end());

  // A stable sort in reverse puts the highest probability first and keeps ties in output order.
  // Indices maps each sorted position back to its output index. Example: probabilities 0.2, 0.5,
  // 0.3 give indices 1, 2, 0.
  auto sorted = utils::sliceutils::NewIndexedSlice(scores);
  sorted.SortStable(/*reverse=*/true);
  Response r;
  // Labels stays as long as the label list. A slot whose output index has no label, or that the
  // sort does not reach, keeps an empty string.
  r.Labels.resize(Labels.size());
  for (std::size_t i = 0; i < Labels.size() && i < sorted.Len(); ++i) {
    const std::size_t at = sorted.Indices[i];
    if (at < Labels.size()) r.Labels[i] = Labels[at];
  }
  r.Scores = std::move(scores);
  return r;
}

common::Result<std::unique_ptr<TextClassification>> LoadTextClassification(
    const std::string& model_path) {
  // The task name appears in error messages, and ID2Label reads the labels from "config.json".
  const internal::bert::FolderOptions options{
      .Task = "text classification", .Head = "sequence-classification", .Labels = ID2Label};
  // The predicate rejects a loaded model whose classifier is missing, so Classify always has one
  // to call.
  ASSIGN_OR_RETURN(auto folder,
                   internal::bert::LoadFolder<mbert::ModelForSequenceClassification>(
                       model_path, options, [](const auto& m) { return m.Classifier != nullptr; }));
  return std::make_unique<TextClassification>(std::move(folder.Model), std::move(folder.Tokenizer),
                                              std::move(folder.Labels), folder.DoLowerCase);
}

}  // namespace draventa::tasks::textclassification::bert
