// The loading shared by the BART-family task front ends: the model file of a converted folder,
// read as the task's record and checked to be whole before any forward pass, and the checks that
// the ids and terms the calls rely on are there, done once at load.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/paths.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/models/bart/settings.h"
#include "draventa/pkg/models/models.h"
#include "mirel/nn/modelfile.h"
#include "wendrill/vocabulary/vocabulary.h"

namespace draventa::tasks::internal::bart {

// Whether a BART model read from a model file has every part a forward pass needs: the shared
// token table, and an encoder and a decoder each with its embeddings and position encoder. A file
// written from a record of another kind reads as a head whose BART part is missing or empty.
bool IsCompleteBart(const models::bart::Model* bart);

// "failed to load bart model: <cause>".
common::Error ModelFailure(const common::Error& cause);

// Checks, once at load, the settings stored in the model file that the calls of the task reading
// `head` rely on, against the sizes of `bart` as read (complete, IsCompleteBart; the classifier's
// `classifier_outputs`): models::bart::CheckSettings, which the converter runs as well before it
// writes a model file. `feeds_bos`: the task opens every input with "bos_token_id". The error names
// the model file of the folder `model_path` (which stores the configuration) and the way out:
// "failed to load bart model: \"<model file>\": bart: <cause> (removing the model folder ...)".
common::Status CheckStoredSettings(const std::string& model_path, const models::bart::Model& bart,
                                   models::bart::Head head, bool feeds_bos, int classifier_outputs);

// Checks, once at load, that each of `terms`, which tokenizing or decoding looks up by name, is in
// the term table `vocab` (read from `vocab_path`) under an id that has a row in the token table of
// `bart` (complete). The error names that file and the way out (models::ModelFileError): "the
// vocabulary lacks the special token <term>", or "the special token <term> has the id <id>,
// outside the token table of <rows> ids".
common::Status CheckTerms(std::span<const std::string_view> terms,
                          const wendrill::vocabulary::Vocabulary& vocab,
                          const std::string& vocab_path, const models::bart::Model& bart);

// Reads the folder's "mirel_model.bin" as a record of type M. A model whose `Bart` is not complete
// (IsCompleteBart) or for which `has_head(model)` is false is refused with "the model file holds
// no BART <head> model"; the errors read "failed to load bart model: <cause>", where a file that
// cannot be read is named with the way out (models::ModelFileError). The model's encoder and
// decoder are bound to its shared token table before it is returned.
template <class M, class HasHead>
common::Result<std::shared_ptr<M>> LoadModel(const std::string& model_path, std::string_view head,
                                             HasHead has_head) {
  const std::string model_file = common::JoinPath(model_path, mirel::nn::kModelFileName);
  auto model = mirel::nn::LoadFromFile<M>(model_file);
  if (!model.ok()) return ModelFailure(models::ModelFileError(model_file, model.error()));
  std::shared_ptr<M> m = std::move(model).value();
  if (!IsCompleteBart(m->Bart.get()) || !has_head(*m)) {
    return ModelFailure(
        common::Error("the model file holds no BART " + std::string(head) + " model"));
  }
  m->Bart->BindSharedEmbeddings();
  return m;
}

}  // namespace draventa::tasks::internal::bart
