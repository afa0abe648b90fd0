/*
 * Load-time helpers for the BART task front ends. IsCompleteBart gates the model read from the
 * file. CheckStoredSettings and CheckTerms dereference that model's parts, so they need a model
 * that has already passed IsCompleteBart.
 */
#include "draventa/pkg/tasks/internal/bart/loader.h"

#include "common/strings.h"

namespace draventa::tasks::internal::bart {

bool IsCompleteBart(const models::bart::Model* bart) {
  // The order of the tests matters: each pointer is tested before the member behind it is read, so
  // a null Encoder stops the test before Encoder->Embeddings is touched.
  return bart != nullptr && bart->Embeddings != nullptr && bart->Encoder != nullptr &&
         bart->Decoder != nullptr && bart->Encoder->Embeddings != nullptr &&
         bart->Decoder->Embeddings != nullptr &&
         bart->Encoder->Embeddings->PositionalEncoder != nullptr &&
         bart->Decoder->Embeddings->PositionalEncoder != nullptr;
}

common::Error ModelFailure(const common::Error& cause) {
  return common::Error::Wrap("failed to load bart model", cause);
}

common::Status CheckStoredSettings(const std::string& model_path, const models::bart::Model& bart,
                                   models::bart::Head head, bool feeds_bos,
                                   int classifier_outputs) {
  models::bart::ModelSizes sizes = models::bart::SizesOf(bart);
  // SizesOf reads the sizes from the model itself. The classifier output count is replaced by the
  // caller's value, so CheckSettings compares the stored configuration against what the task
  // expects.
  sizes.ClassifierOutputs = classifier_outputs;
  if (auto checked = models::bart::CheckSettings(bart.Config, sizes, head, feeds_bos);
      !checked.ok()) {
    return ModelFailure(models::ModelFileError(
        common::JoinPath(model_path, mirel::nn::kModelFileName), checked.error()));
  }
  return common::OkStatus();
}

common::Status CheckTerms(std::span<const std::string_view> terms,
                          const wendrill::vocabulary::Vocabulary& vocab,
                          const std::string& vocab_path, const models::bart::Model& bart) {
  // Any id at or past this row count is refused: with 100 rows, id 99 passes and id 100 fails.
  // Only the first failing term is reported.
  const int rows = bart.Embeddings->Size;
  for (std::string_view term : terms) {
    const auto [id, found] = vocab.GetID(term);
    if (!found) {
      return models::ModelFileError(
          vocab_path,
          common::Error("the vocabulary lacks the special token " + common::Quote(term)));
    }
    if (id >= rows) {
      return models::ModelFileError(
          vocab_path, common::Error(common::Sprintf("the special token %s has the id %lld, outside "
                                                    "the token table of %d ids",
                                                    common::Quote(term).c_str(),
                                                    static_cast<long long>(id), rows)));
    }
  }
  return common::OkStatus();
}

}  // namespace draventa::tasks::internal::bart
