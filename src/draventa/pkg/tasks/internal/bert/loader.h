// The loading shared by the BERT task front ends: one converted model folder read into the model,
// its word-piece vocabulary and tokenizer, the lower-case flag and the labels, with every check
// that later encodings rely on done once here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/models/models.h"
#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/nn/modelfile.h"

namespace draventa::tasks::internal::bert {

// Whether a BERT model read from a model file has every part a forward pass needs. A file written
// from the bare model, or from a record of another family, reads as a head whose BERT part is
// missing or empty.
bool IsCompleteBert(const models::bert::Model* bert);

// Checks, once at load, what every later encoding relies on (a failure there would stop the
// program): the word-piece vocabulary (`vocab`, read from `vocab_path`) holds the special tokens
// "[CLS]", "[SEP]" and "[UNK]"; every one of its terms is in the vocabulary inside the model file
// (`model_path`) under the same id (masked-word prediction names the model's ids by the terms of
// "vocab.txt"), and every id of that vocabulary has a row in the word table; the position table
// has a row for
// each position up to "max_position_embeddings", and the token-type table at least one.
// `bert` must be complete (IsCompleteBert). The errors name the file and the way out
// (models::ModelFileError).
common::Status CheckVocabularies(const vocabulary::Vocabulary& vocab, const std::string& vocab_path,
                                 const models::bert::Model& bert, const std::string& model_path);

// What a task reads from its folder besides the model file, and the words of its messages.
struct FolderOptions {
  // The task in the file messages: "failed to load vocabulary for <Task>: ...".
  std::string_view Task = {};
  // The head in the message for a model file without it: "the model file holds no BERT <Head>
  // model".
  std::string_view Head = {};
  // Whether "tokenizer_config.json" is read for "do_lower_case" (otherwise the flag is false).
  bool ReadsTokenizerConfig = true;
  // When set, "config.json" is read and its "id2label" turned into the labels by this function.
  std::function<common::Result<std::vector<std::string>>(const std::map<std::string, std::string>&)>
      Labels = nullptr;
};

// A loaded folder: a complete model whose stored vocabulary covers "vocab.txt".
template <class M>
struct Folder {
  std::shared_ptr<M> Model;
  std::shared_ptr<const vocabulary::Vocabulary> Vocab;           // of "vocab.txt"
  tokenizers::wordpiecetokenizer::WordPieceTokenizer Tokenizer;  // over Vocab
  bool DoLowerCase = false;         // "do_lower_case" of "tokenizer_config.json"
  std::vector<std::string> Labels;  // by FolderOptions::Labels; empty without it
};

namespace detail {

// The files of a folder read before the model file.
struct FolderFiles {
  std::string VocabPath;
  std::string ModelFile;
  std::shared_ptr<const vocabulary::Vocabulary> Vocab;
  bool DoLowerCase = false;
  std::vector<std::string> Labels;
};

// Reads "vocab.txt", then "tokenizer_config.json" and "config.json" as the options ask.
common::Result<FolderFiles> ReadFolderFiles(const std::string& model_path,
                                            const FolderOptions& options);

// "failed to load bert model: <cause naming the model file>".
common::Error ModelFailure(const FolderFiles& files, const common::Error& cause);

// "failed to load vocabulary for <task>: <cause naming "vocab.txt">".
common::Error VocabularyFailure(const FolderFiles& files, const FolderOptions& options,
                                const common::Error& cause);

// Refuses a model whose BERT part is incomplete or that lacks the task's head (`complete` false),
// and one whose vocabularies and tables disagree with "vocab.txt" (CheckVocabularies).
common::Status CheckModel(const FolderFiles& files, const models::bert::Model* bert, bool complete,
                          const FolderOptions& options);

}  // namespace detail

// Loads a BERT task's model folder in order: "vocab.txt", "tokenizer_config.json" (unless the
// options say otherwise), "config.json" (for labels only), then "mirel_model.bin" as a record of
// type M, refused when IsCompleteBert fails for its `Bert` or `has_head(model)` is false, and
// checked against "vocab.txt" (CheckVocabularies). The first failure ends the load; each error
// names the step in the task's words and the file, with the way out (models::ModelFileError):
//   "failed to load vocabulary for <task>: ...", "failed to load tokenizer config for <task>: ...",
//   "failed to load config for <task>: ...", and "failed to load bert model: ..." for the model
//   file and for every check of the model against the vocabulary.
template <class M, class HasHead>
common::Result<Folder<M>> LoadFolder(const std::string& model_path, const FolderOptions& options,
                                     HasHead has_head) {
  ASSIGN_OR_RETURN(detail::FolderFiles files, detail::ReadFolderFiles(model_path, options));
  auto model = mirel::nn::LoadFromFile<M>(files.ModelFile);
  if (!model.ok()) return detail::ModelFailure(files, model.error());
  const M& loaded = **model;
  const bool complete = IsCompleteBert(loaded.Bert.get()) && has_head(loaded);
  RETURN_IF_ERROR(detail::CheckModel(files, loaded.Bert.get(), complete, options));
  auto tokenizer = tokenizers::wordpiecetokenizer::New(files.Vocab);
  if (!tokenizer.ok()) return detail::VocabularyFailure(files, options, tokenizer.error());
  return Folder<M>{std::move(model).value(), std::move(files.Vocab), std::move(tokenizer).value(),
                   files.DoLowerCase, std::move(files.Labels)};
}

}  // namespace draventa::tasks::internal::bert
