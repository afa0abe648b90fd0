#include "draventa/pkg/tasks/textclassification/bert/bert.h"

#include <cerrno>
#include <cstdlib>

#include "common/jsonlog.h"
#include "common/strings.h"
#include "draventa/pkg/models/models.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "draventa/pkg/utils/sliceutils/sliceutils.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/nn/modelfile.h"

namespace draventa::tasks::textclassification::bert {
namespace {

namespace mbert = models::bert;

// Reads a decimal integer: an optional sign and at least one decimal digit, nothing else.
common::Result<long long> Atoi(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size();
  for (std::size_t j = i; j < s.size(); ++j) digits = digits && s[j] >= '0' && s[j] <= '9';
  if (!digits) {
    return common::Error("strconv.Atoi: parsing " + common::Quote(s) + ": invalid syntax");
  }
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return common::Error("strconv.Atoi: parsing " + common::Quote(s) + ": value out of range");
  }
  return v;
}

}  // namespace

const common::Error& ErrInputTooLong() {
  static const common::Error kErr("input sequence too long");
  return kErr;
}

std::vector<std::string> ID2Label(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return {"LABEL_0", "LABEL_1"};
  std::vector<std::string> out(labels.size());
  for (const auto& [key, value] : labels) {
    auto index = Atoi(key);
    if (!index.ok()) common::jsonlog::Default().Fatal().Err(index.error()).Send();
    if (*index >= 0 && static_cast<unsigned long long>(*index) < out.size()) {
      out[static_cast<std::size_t>(*index)] = value;
    }
  }
  return out;
}

common::Result<Response> TextClassification::Classify(const context::Context&,
                                                      std::string_view text) const {
  const std::vector<std::string> pieces = internal::bert::FrameText(Tokenizer, text, doLowerCase);
  RETURN_IF_ERROR(
      internal::CheckLength(pieces.size(), Model->Bert->Config.MaxPositionEmbeddings, ErrInputTooLong()));
  // A "[SEP]" written in a text that is not lower-cased stays one piece and moves the token type
  // on, possibly past the model's table.
  RETURN_IF_ERROR(internal::bert::CheckPieces(*Model->Bert, pieces));
  mirel::mat::TensorPtr logits = Model->Classify(pieces);
  auto value = std::dynamic_pointer_cast<mirel::mat::Matrix>(logits->Value());
  auto probs_list = value->Softmax()->Data().F64();
  std::vector<double> scores(probs_list.begin(), probs_list.end());

  auto sorted = utils::sliceutils::NewIndexedSlice(scores);
  sorted.SortStable(/*reverse=*/true);
  Response r;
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
  const std::string vocab_path = models::JoinPath(model_path, "vocab.txt");
  auto vocab = vocabulary::NewFromFile(vocab_path);
  if (!vocab.ok()) {
    return common::Error::Wrap("failed to load vocabulary for text classification",
                               models::ModelFileError(vocab_path, vocab.error()));
  }
  auto shared_vocab = std::make_shared<const vocabulary::Vocabulary>(std::move(vocab).value());

  const std::string tok_config_path = models::JoinPath(model_path, "tokenizer_config.json");
  auto tok_config = mbert::ConfigFromFile<mbert::TokenizerConfig>(tok_config_path);
  if (!tok_config.ok()) {
    return common::Error::Wrap("failed to load tokenizer config for text classification",
                               models::ModelFileError(tok_config_path, tok_config.error()));
  }
  const std::string config_path = models::JoinPath(model_path, "config.json");
  auto config = mbert::ConfigFromFile<mbert::Config>(config_path);
  if (!config.ok()) {
    return common::Error::Wrap("failed to load config for text classification",
                               models::ModelFileError(config_path, config.error()));
  }
  std::vector<std::string> labels = ID2Label(config->ID2Label);

  const std::string model_file = models::JoinPath(model_path, mirel::nn::kModelFileName);
  auto model = mirel::nn::LoadFromFile<mbert::ModelForSequenceClassification>(model_file);
  if (!model.ok()) {
    return common::Error::Wrap("failed to load bert model",
                               models::ModelFileError(model_file, model.error()));
  }
  if (!internal::bert::IsCompleteBert((*model)->Bert.get()) || (*model)->Classifier == nullptr) {
    return common::Error::Wrap(
        "failed to load bert model",
        models::ModelFileError(model_file,
                               common::Error("the model file holds no BERT sequence-classification model")));
  }
  if (auto checked = internal::bert::CheckVocabularies(*shared_vocab, vocab_path, *(*model)->Bert, model_file);
      !checked.ok()) {
    return common::Error::Wrap("failed to load bert model", checked.error());
  }
  return std::make_unique<TextClassification>(
      std::move(model).value(), tokenizers::wordpiecetokenizer::New(std::move(shared_vocab)),
      std::move(labels), tok_config->DoLowerCase);
}

}  // namespace draventa::tasks::textclassification::bert
