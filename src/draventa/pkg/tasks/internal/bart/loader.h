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

// An id that a task's calls feed to the model or look for among its outputs, and its name in
// messages: a quoted key of "config.json" ("\"eos_token_id\"") or what the id stands for.
struct SpecialID {
  std::string_view Name;
  int ID = 0;
};

// Checks, once at load, that each of `ids` has a row in the token table of `bart`, which must be
// complete (IsCompleteBart); a later call would fail on it. The error names the model file
// (`model_file`, which stores the configuration) and the way out (models::ModelFileError):
// "<name> <id> is outside the token table of <rows> ids".
common::Status CheckSpecialIDs(std::span<const SpecialID> ids, const models::bart::Model& bart,
                               const std::string& model_file);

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
