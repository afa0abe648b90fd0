/*
 * Reads and checks a BERT model folder for the task front ends. ReadFolderFiles reads "vocab.txt"
 * and, as FolderOptions ask, the tokenizer config and the labels of "config.json". LoadFolder then
 * reads the model file, and CheckModel refuses a model that is incomplete or whose vocabulary and
 * tables disagree with "vocab.txt". StepFailure and the failure helpers wrap each cause with the
 * step and the file.
 */
#include "draventa/pkg/tasks/internal/bert/loader.h"

#include "common/paths.h"
#include "common/strings.h"

namespace draventa::tasks::internal::bert {
namespace {

namespace mbert = models::bert;

// Whether every row of the table is present.
bool RowsPresent(const mirel::nn::embedding::Model& table, std::size_t rows) {
  // Both the length of the vector and the table's declared Size must reach `rows`. Each row
  // pointer is then tested, because a row can be present in the vector as a null pointer.
  if (table.Weights.size() < rows || static_cast<std::size_t>(table.Size) < rows) return false;
  for (std::size_t i = 0; i < rows; ++i) {
    if (table.Weights[i] == nullptr) return false;
  }
  return true;
}

// "failed to load <what> for <task>: <cause naming the file>".
common::Error StepFailure(std::string_view what, const FolderOptions& options,
                          const std::string& path, const common::Error& cause) {
  std::string step = "failed to load ";
  step.append(what).append(" for ").append(options.Task);
  return common::Error::Wrap(step, models::ModelFileError(path, cause));
}

}  // namespace

bool IsCompleteBert(const mbert::Model* bert) {
  if (bert == nullptr || bert->Encoder == nullptr || bert->Pooler == nullptr) return false;
  const auto* e = bert->Embeddings.get();
  return e != nullptr && e->Vocab != nullptr && e->Tokens != nullptr && e->Positions != nullptr &&
         e->TokenTypes != nullptr && e->Norm != nullptr;
}

common::Status CheckVocabularies(const vocabulary::Vocabulary& vocab, const std::string& vocab_path,
                                 const mbert::Model& bert, const std::string& model_path) {
  // These tokens are looked up in "vocab.txt" only. The loop below then requires every term of
  // "vocab.txt", these included, to be inside the model.
  for (const char* token : {"[CLS]", "[SEP]", "[UNK]"}) {
    if (!vocab.ID(token).second) {
      return models::ModelFileError(
          vocab_path,
          common::Error(common::Sprintf("the vocabulary lacks the special token \"%s\"", token)));
    }
  }
  const mbert::Embeddings& e = *bert.Embeddings;
  const vocabulary::Vocabulary& inside = *e.Vocab;
  const std::vector<std::string_view>& terms = vocab.Items();
  // Walks "vocab.txt" by id, because each term must have the same id in both vocabularies: "the"
  // at id 5 in "vocab.txt" but at id 7 inside the model is refused. Terms held only by the model's
  // vocabulary are not checked here.
  for (std::size_t id = 0; id < terms.size(); ++id) {
    const auto [inside_id, found] = inside.ID(terms[id]);
    if (!found) {
      return models::ModelFileError(
          model_path, common::Error("the vocabulary inside the model file lacks " +
                                    common::Quote(terms[id]) + ", which \"vocab.txt\" holds"));
    }
    if (static_cast<std::size_t>(inside_id) != id) {
      return models::ModelFileError(
          model_path,
          common::Error(common::Sprintf("the vocabulary inside the model file gives %s the id "
                                        "%lld, \"vocab.txt\" the id %zu",
                                        common::Quote(terms[id]).c_str(),
                                        static_cast<long long>(inside_id), id)));
    }
  }
  // Counts against the size of the model's own vocabulary, which may be larger than "vocab.txt",
  // so every id the model can name has a row.
  if (!RowsPresent(*e.Tokens, inside.Size())) {
    return models::ModelFileError(
        model_path, common::Error(common::Sprintf(
                        "the word table holds fewer rows than the %zu terms of its vocabulary",
                        inside.Size())));
  }
  const int positions = bert.Config.MaxPositionEmbeddings;
  // A negative "max_position_embeddings" is refused before the size_t cast would make it huge.
  // Zero passes and requires no position rows.
  if (positions < 0 || !RowsPresent(*e.Positions, static_cast<std::size_t>(positions)) ||
      !RowsPresent(*e.TokenTypes, 1)) {
    return models::ModelFileError(model_path,
                                  common::Error("the position or token-type table is incomplete"));
  }
  return common::OkStatus();
}

namespace detail {

common::Result<FolderFiles> ReadFolderFiles(const std::string& model_path,
                                            const FolderOptions& options) {
  FolderFiles files;
  files.VocabPath = common::JoinPath(model_path, "vocab.txt");
  files.ModelFile = common::JoinPath(model_path, mirel::nn::kModelFileName);

  auto vocab = vocabulary::NewFromFile(files.VocabPath);
  if (!vocab.ok()) return VocabularyFailure(files, options, vocab.error());
  files.Vocab = std::make_shared<const vocabulary::Vocabulary>(std::move(vocab).value());

  // Without the tokenizer config, DoLowerCase keeps its default of false.
  if (options.ReadsTokenizerConfig) {
    const std::string path = common::JoinPath(model_path, "tokenizer_config.json");
    auto config = mbert::ConfigFromFile<mbert::TokenizerConfig>(path);
    if (!config.ok()) return StepFailure("tokenizer config", options, path, config.error());
    files.DoLowerCase = config->DoLowerCase;
  }

  if (options.Labels) {
    const std::string path = common::JoinPath(model_path, "config.json");
    auto config = mbert::ConfigFromFile<mbert::Config>(path);
    if (!config.ok()) return StepFailure("config", options, path, config.error());
    // A failed read and a failure of the label function are both reported as the config step,
    // naming "config.json".
    auto labels = options.Labels(config->ID2Label);
    if (!labels.ok()) return StepFailure("config", options, path, labels.error());
    files.Labels = std::move(labels).value();
  }
  return files;
}

common::Error VocabularyFailure(const FolderFiles& files, const FolderOptions& options,
                                const common::Error& cause) {
  return StepFailure("vocabulary", options, files.VocabPath, cause);
}

common::Error ModelFailure(const FolderFiles& files, const common::Error& cause) {
  return common::Error::Wrap("failed to load bert model",
                             models::ModelFileError(files.ModelFile, cause));
}

common::Status CheckModel(const FolderFiles& files, const mbert::Model* bert, bool complete,
                          const FolderOptions& options) {
  // The caller computes `complete` from IsCompleteBert and the head test, so both kinds of missing
  // part give this one message.
  if (!complete) {
    return ModelFailure(files, common::Error("the model file holds no BERT " +
                                             std::string(options.Head) + " model"));
  }
  // The errors of CheckVocabularies already name the file, so only the load prefix is added here.
  if (auto checked = CheckVocabularies(*files.Vocab, files.VocabPath, *bert, files.ModelFile);
      !checked.ok()) {
    return common::Error::Wrap("failed to load bert model", checked.error());
  }
  return common::OkStatus();
}

}  // namespace detail

}  // namespace draventa::tasks::internal::bert
