#include "draventa/pkg/converter/bert/bert.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/jsonlog.h"
#include "common/paths.h"
#include "common/strings.h"
#include "draventa/pkg/converter/bert/params.h"
#include "draventa/pkg/converter/mapping/mapping.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/models/models.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace draventa::converter::bert {
namespace {

namespace mat = mirel::mat;
namespace nn = mirel::nn;
namespace mb = draventa::models::bert;
using pytorch::ParamsProvider;
using pytorch::Values;

using mapping::MapLinear;
using mapping::MapNorm;
using mapping::ParamsMap;
using mapping::Writer;
using mapping::WriterOf;

template <class L>
const L& Member(const nn::ModuleList<nn::StandardModel>& list, std::size_t i) {
  return dynamic_cast<const L&>(*list[i]);
}

void MapEmbeddingsLayerNorm(ParamsMap& m, const mb::Embeddings& e) {
  MapNorm(m, "bert.embeddings.LayerNorm", *e.Norm);
}

void MapPooler(ParamsMap& m, const mb::Pooler& p) {
  MapLinear(m, "bert.pooler.dense", Member<nn::linear::Model>(p.Model, 0));
}

void MapEncoderParams(ParamsMap& m, const mb::Encoder& enc) {
  for (std::size_t i = 0; i < enc.Layers.size(); ++i) {
    const mb::EncoderLayer& layer = *enc.Layers[i];
    const std::string prefix = common::Sprintf("bert.encoder.layer.%d", static_cast<int>(i));
    const auto& attention = *layer.SelfAttention->Attention;
    for (std::size_t j = 0; j < attention.Heads.size(); ++j) {
      const std::string head =
          common::Sprintf("%s.%d.attention.self", prefix.c_str(), static_cast<int>(j));
      MapLinear(m, head + ".query", *attention.Heads[j]->Query);
      MapLinear(m, head + ".key", *attention.Heads[j]->Key);
      MapLinear(m, head + ".value", *attention.Heads[j]->Value);
    }
    const std::string att = common::Sprintf("bert.encoder.layer.%d.attention", static_cast<int>(i));
    MapLinear(m, att + ".output.dense", *attention.OutputMerge);
    MapNorm(m, att + ".output.LayerNorm", *layer.SelfAttention->Norm);
    MapLinear(m, prefix + ".intermediate.dense", Member<nn::linear::Model>(layer.FF->MLP, 0));
    MapLinear(m, prefix + ".output.dense", Member<nn::linear::Model>(layer.FF->MLP, 2));
    MapNorm(m, prefix + ".output.LayerNorm", *layer.FF->Norm);
  }
}

void MapSeqClassifier(ParamsMap& m, const nn::linear::Model& classifier) {
  MapLinear(m, "classifier", classifier);
}
void MapTokenClassifier(ParamsMap& m, const nn::linear::Model& classifier) {
  MapLinear(m, "classifier", classifier);
}
void MapQAClassifier(ParamsMap& m, const nn::linear::Model& classifier) {
  MapLinear(m, "qa_outputs", classifier);
}

void MapMaskedLM(ParamsMap& m, const nn::ModuleList<nn::StandardModel>& layers) {
  MapLinear(m, "cls.predictions.transform.dense", Member<nn::linear::Model>(layers, 0));
  MapNorm(m, "cls.predictions.transform.LayerNorm",
          Member<nn::normalization::layernorm::Model>(layers, 2));
  MapLinear(m, "cls.predictions.decoder", Member<nn::linear::Model>(layers, 3));
}

// One head that the first "architectures" entry may name.
template <mat::float_::Width T>
struct Architecture {
  std::string_view name;
  // Builds the record written over the base model and adds the names of the head's own parts.
  Writer (*build)(const std::shared_ptr<mb::Model>& model, ParamsMap& m);
  // Whether the record reads the pooler, so that a checkpoint must fill it. Real hub checkpoints
  // leave it out ("bert.pooler.dense.*") where it is never read: masked-words,
  // token-classification and question-answering checkpoints are saved from an encoder built
  // without a pooler (ELECTRA checkpoints have none at all); the bare and the sentence encoder
  // (its first pooling strategy) and sequence classification read it.
  bool reads_pooler;
};

// Every head that the conversion writes. A hub model of another head (ElectraForPreTraining,
// say) is refused before anything is read or written.
template <mat::float_::Width T>
constexpr Architecture<T> kArchitectures[] = {
    {"BertBase",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap&) { return WriterOf(model); }, true},
    {"BertModel",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap&) {
       return WriterOf(mb::NewModelForSequenceEncoding(model));
     },
     true},
    {"BertForMaskedLM",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap& m) {
       auto head = mb::NewModelForMaskedLM<T>(model);
       MapMaskedLM(m, head->Layers);
       return WriterOf(head);
     },
     false},
    {"BertForQuestionAnswering",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap& m) {
       auto head = mb::NewModelForQuestionAnswering<T>(model);
       MapQAClassifier(m, *head->Classifier);
       return WriterOf(head);
     },
     false},
    {"BertForTokenClassification",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap& m) {
       auto head = mb::NewModelForTokenClassification<T>(model);
       MapTokenClassifier(m, *head->Classifier);
       return WriterOf(head);
     },
     false},
    {"BertForSequenceClassification",
     [](const std::shared_ptr<mb::Model>& model, ParamsMap& m) {
       auto head = mb::NewModelForSequenceClassification<T>(model);
       MapSeqClassifier(m, *head->Classifier);
       return WriterOf(head);
     },
     true},
};

// The row of the architecture, or null.
template <mat::float_::Width T>
const Architecture<T>* FindArchitecture(std::string_view name) {
  for (const Architecture<T>& row : kArchitectures<T>) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Whether the name-table part `name` may keep the zeros it was built with when no checkpoint entry
// fills it, in the record of the architecture `arch`; every other part must be filled. The only
// such parts are those of a pooler that the record does not read (`reads_pooler` of its row).
// The word, position and token-type tables are not in the name table: they are copied before the
// matching pass, and a missing one fails there. The masked-words decoder weight, tied to the word
// table, is saved under its own name in hub checkpoints and nothing else fills it: it is needed.
// So is the decoder's bias, which older checkpoints hold as "cls.predictions.bias" only
// (FixBertMaskedLMBias reads it from there).
template <mat::float_::Width T>
bool MayStayEmpty(const std::string& name, const Architecture<T>& arch) {
  return !arch.reads_pooler && name.starts_with("bert.pooler.");
}

// Puts rows 0 … rows−1 of the checkpoint table `name` (rows of the table's width, taken from the
// start of the list) in place of the table's rows for which `keep(i)` holds. The rows view the
// checkpoint list; nothing is copied.
template <mat::float_::Width T>
common::Status CopyEmbeddingRows(ParamsProvider<T>& params, const std::string& name,
                                 nn::embedding::Model& table, int rows,
                                 const std::function<bool(int)>& keep) {
  if (!params.Contains(name)) return common::Error("bert: checkpoint lacks " + common::Quote(name));
  Values<T> values = params.Pop(name);
  const std::size_t w = static_cast<std::size_t>(table.Dim);
  const std::size_t need = static_cast<std::size_t>(rows) * w;
  if (values.size() < need || rows > table.Size) {
    return common::Error(common::Sprintf("bert: %s holds %zu values; %d rows of %zu need %zu",
                                         name.c_str(), values.size(), rows, w, need),
                         mapping::ErrSizeMismatch());
  }
  // The rows are only read, never written, so viewing the provider's constant values is sound.
  // The filled rows get new params (as their zero rows would after ReplaceValue), and the zero
  // rows that they replace are released together: one by one, their small blocks would stay
  // scattered among live ones and keep the memory of a whole table in use.
  auto owner = std::make_shared<Values<T>>(values);
  T* base = const_cast<T*>(owner->data());
  std::vector<nn::ParamPtr> weights(table.Weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (static_cast<int>(i) >= rows || !keep(static_cast<int>(i))) {
      weights[i] = std::move(table.Weights[i]);  // keeps its zeros
      continue;
    }
    auto list = mat::float_::List<T>::View(base + i * w, w, owner);
    auto param = std::make_shared<nn::Param>();
    param->Matrix =
        mat::NewDense<T>(mat::WithShape(static_cast<int>(w), 1), mat::WithBacking(std::move(list)));
    weights[i] = std::move(param);
  }
  table.Weights.swap(weights);
  weights.clear();
  ::malloc_trim(0);
  return common::OkStatus();
}

template <mat::float_::Width T>
common::Result<std::shared_ptr<mb::Model>> MapBaseModel(
    const mb::Config& config, ParamsProvider<T>& params,
    std::shared_ptr<vocabulary::Vocabulary> vocab, ParamsMap& m) {
  std::shared_ptr<mb::Model> model = mb::New<T>(config);
  mb::Embeddings& e = *model->Embeddings;
  e.Vocab = vocab;
  RETURN_IF_ERROR(CopyEmbeddingRows<T>(params, "bert.embeddings.word_embeddings.weight", *e.Tokens,
                                       config.VocabSize, [&](int i) {
                                         auto [term, ok] = vocab->Term(i);
                                         return ok && !term.empty();
                                       }));
  RETURN_IF_ERROR(CopyEmbeddingRows<T>(params, "bert.embeddings.position_embeddings.weight",
                                       *e.Positions, config.MaxPositionEmbeddings,
                                       [](int) { return true; }));
  RETURN_IF_ERROR(CopyEmbeddingRows<T>(params, "bert.embeddings.token_type_embeddings.weight",
                                       *e.TokenTypes, config.TypeVocabSize,
                                       [](int) { return true; }));
  MapPooler(m, *model->Pooler);
  MapEmbeddingsLayerNorm(m, e);
  MapEncoderParams(m, *model->Encoder);
  return model;
}

// Sizes that the model constructors cannot take.
common::Status CheckConfig(const mb::Config& c) {
  const std::pair<const char*, int> sizes[] = {
      {"hidden_size", c.HiddenSize},
      {"embeddings_size", c.EmbeddingsSize},
      {"intermediate_size", c.IntermediateSize},
      {"max_position_embeddings", c.MaxPositionEmbeddings},
      {"num_hidden_layers", c.NumHiddenLayers},
      {"type_vocab_size", c.TypeVocabSize},
      {"vocab_size", c.VocabSize},
  };
  for (const auto& [key, value] : sizes) {
    if (value < 0) return common::Error(common::Sprintf("bert: invalid \"%s\" %d", key, value));
  }
  const std::pair<const char*, int> at_least_one[] = {
      {"num_attention_heads", c.NumAttentionHeads},
      // Every text is encoded with token type 0; the task loaders refuse a model without its row.
      {"type_vocab_size", c.TypeVocabSize},
  };
  for (const auto& [key, value] : at_least_one) {
    if (value < 1) {
      return common::Error(
          common::Sprintf("bert: invalid \"%s\" %d; at least 1 needed", key, value));
    }
  }
  if (c.HiddenSize % c.NumAttentionHeads != 0) {
    return common::Error(
        common::Sprintf("bert: \"hidden_size\" %d is not a multiple of \"num_attention_heads\" %d",
                        c.HiddenSize, c.NumAttentionHeads));
  }
  // No checkpoint entry fills the projection between embeddings and encoder of different widths.
  if (c.EmbeddingsSize != c.HiddenSize) {
    return common::Error(common::Sprintf(
        "bert: \"embeddings_size\" %d differs from \"hidden_size\" %d; the projection between "
        "them is not converted",
        c.EmbeddingsSize, c.HiddenSize));
  }
  if (c.Architectures.has_value() && c.Architectures->empty()) {
    return common::Error("bert: empty \"architectures\" list");
  }
  if (c.Architectures.has_value() && FindArchitecture<float>(c.Architectures->front()) == nullptr) {
    return common::Error("bert: unsupported architecture " + c.Architectures->front());
  }
  return common::OkStatus();
}

// What building the model of the configuration costs (see mapping::ModelCost): the base model and,
// whatever the architecture, the largest of the heads' parts. The configuration has passed
// CheckConfig.
mapping::ModelCost CostOf(const mb::Config& c) {
  const std::int64_t e = c.EmbeddingsSize;
  const std::int64_t h = c.HiddenSize;
  const std::int64_t i = c.IntermediateSize;
  const std::int64_t heads = c.NumAttentionHeads;
  mapping::ModelCost layer;
  layer.Add(3 * heads, h / heads, h).Add(3 * heads, h / heads, 1).Add(heads, 1, 1);  // heads
  layer.Add(1, h, h).Add(1, h, 1);                                                   // merge
  layer.Add(1, i, h).Add(1, i, 1).Add(1, h, i).Add(1, h, 1);                         // MLP
  layer.Add(4, h, 1).Add(2, 1, 1);                                                   // norms
  mapping::ModelCost cost;
  cost.Add(std::int64_t{c.VocabSize} + c.MaxPositionEmbeddings + c.TypeVocabSize, e, 1);  // rows
  cost.Add(2, e, 1).Add(1, 1, 1);  // their norm
  cost.Add(c.NumHiddenLayers, layer);
  cost.Add(1, h, h).Add(1, h, 1);                                                // pooler
  cost.Add(1, h, h).Add(3, h, 1).Add(1, c.VocabSize, h).Add(1, c.VocabSize, 1);  // masked words
  const std::int64_t labels =
      std::max<std::int64_t>(2, static_cast<std::int64_t>(c.ID2Label.size()));
  cost.Add(1, labels, h).Add(1, labels, 1);  // classifiers
  return cost;
}

// The special tokens that the BERT tasks look up in the vocabulary: the framing of every text and
// the word-piece tokenizer's token for unknown words.
constexpr const char* kSpecialTokens[] = {"[CLS]", "[SEP]", "[UNK]"};

// What the conversion copies from the vocabulary must fit the model: the special tokens must be
// there, and every id must have a row in the word table ("vocab_size" rows). A vocabulary file cut
// short by a broken download fails here rather than in every later run.
common::Status CheckVocabulary(const vocabulary::Vocabulary& vocab, const mb::Config& config) {
  for (const char* token : kSpecialTokens) {
    if (!vocab.ID(token).second) {
      return common::Error(
          common::Sprintf("the vocabulary lacks the special token \"%s\"", token));
    }
  }
  if (static_cast<std::int64_t>(vocab.Size()) > config.VocabSize) {
    return common::Error(common::Sprintf(
        "the vocabulary holds %zu entries, more than the %d of \"vocab_size\"", vocab.Size(),
        config.VocabSize));
  }
  return common::OkStatus();
}

}  // namespace

template <mat::float_::Width T>
common::Status Convert(const std::string& model_dir, bool overwrite,
                       const mapping::Progress& progress) {
  const std::string config_path = common::JoinPath(model_dir, "config.json");
  const std::string checkpoint_path = common::JoinPath(model_dir, "pytorch_model.bin");
  const std::string model_path = common::JoinPath(model_dir, nn::kModelFileName);
  const std::string vocab_path = common::JoinPath(model_dir, "vocab.txt");

  struct stat st;
  if (!overwrite && ::stat(model_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    common::jsonlog::Default()
        .Info()
        .Str("model", model_path)
        .Msg("model file already exists, skipping conversion");
    return common::OkStatus();
  }

  // Everything read here comes from the model folder; its errors name the file and the way out.
  auto config_read = mb::ConfigFromFile<mb::Config>(config_path);
  if (!config_read.ok()) return models::ModelFileError(config_path, config_read.error());
  mb::Config config = std::move(config_read).value();
  auto vocab_read = vocabulary::NewFromFile(vocab_path);
  if (!vocab_read.ok()) return models::ModelFileError(vocab_path, vocab_read.error());
  auto vocab = std::make_shared<vocabulary::Vocabulary>(std::move(vocab_read).value());

  config.Draventa.Training = true;
  if (config.ModelType == "bert" || config.EmbeddingsSize == 0)
    config.EmbeddingsSize = config.HiddenSize;
  if (auto checked = CheckConfig(config); !checked.ok()) {
    return models::ModelFileError(config_path, checked.error());
  }
  if (auto act = mapping::CheckActivation("bert", "hidden_act", config.HiddenAct); !act.ok()) {
    return models::ModelFileError(config_path, act.error());
  }
  if (auto checked = CheckVocabulary(*vocab, config); !checked.ok()) {
    return models::ModelFileError(vocab_path, checked.error());
  }
  // Sizes that no checkpoint of the model fits are refused before anything is built for them.
  RETURN_IF_ERROR(mapping::CheckModelFits("bert", CostOf(config), config_path, checkpoint_path));

  ParamsProvider<T> params = pytorch::NewParamsProvider<T>();
  const int layers = config.NumHiddenLayers;
  const int heads = config.NumAttentionHeads;
  params.WithNameMapping(FixBertParamsName)
      .WithPreProcessing([layers, heads](ParamsProvider<T>& p) {
        FixBertMaskedLMBias(p);
        return FixBertEncoderSelfAttention(p, layers, heads);
      });
  // Once the checkpoint has read whole, an entry of another size than the configuration gives
  // its part is the configuration's fault (mapping::FileAtFault).
  const auto at_fault = [&](common::Status s) {
    return mapping::FileAtFault(std::move(s), config_path, checkpoint_path);
  };
  RETURN_IF_ERROR(at_fault(params.Load(checkpoint_path)));

  ParamsMap names;
  auto mapped = MapBaseModel<T>(config, params, vocab, names);
  if (!mapped.ok()) return at_fault(mapped.error());
  std::shared_ptr<mb::Model> model = std::move(mapped).value();
  const std::string architecture =
      config.Architectures.has_value() ? config.Architectures->front() : "BertBase";
  // CheckConfig has refused any other architecture.
  const Architecture<T>* arch = FindArchitecture<T>(architecture);
  if (arch == nullptr) common::Panic("bert: unsupported architecture " + architecture);
  Writer write = arch->build(model, names);

  // Matching pass: the checkpoint's values are copied into the model's matrices.
  mapping::Params<mat::MatrixPtr> parts;
  parts.reserve(names.size());
  for (auto& [name, param] : names) {
    const mat::MatrixPtr& matrix = param->Matrix;
    const auto size = static_cast<std::size_t>(matrix->Size());
    parts.emplace(name, mapping::Param<mat::MatrixPtr>{matrix, size});
  }
  const auto copy = [](Values<T> values, mapping::Param<mat::MatrixPtr>& part) {
    auto view = mat::float_::List<T>::View(const_cast<T*>(values.data()), values.size(), nullptr);
    part.target->SetData(mat::float_::Make(std::move(view)));
    return common::OkStatus();
  };
  auto not_mapped = mapping::Match(params, parts, copy);
  if (!not_mapped.ok()) return at_fault(not_mapped.error());
  mapping::ReportAnomalies(common::jsonlog::Level::kDebug, parts, *not_mapped);
  // A part that nothing filled would be written as zeros: the model would run, and be wrong.
  auto filled = mapping::CheckFilled("bert", parts, [arch](const std::string& name, const auto&) {
    return MayStayEmpty(name, *arch);
  });
  if (!filled.ok()) return models::ModelFileError(checkpoint_path, filled.error());

  return mapping::WriteModel(write, "bert", config_path, model_path, progress);
}

template common::Status Convert<float>(const std::string&, bool, const mapping::Progress&);
template common::Status Convert<double>(const std::string&, bool, const mapping::Progress&);

}  // namespace draventa::converter::bert
