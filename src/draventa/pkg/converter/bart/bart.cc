#include "draventa/pkg/converter/bart/bart.h"

#include <malloc.h>
#include <sys/stat.h>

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
#include "draventa/pkg/converter/mapping/mapping.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/models/bart/settings.h"
#include "draventa/pkg/models/models.h"
#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace draventa::converter::bart {
namespace {

namespace mat = mirel::mat;
namespace nn = mirel::nn;
namespace mb = draventa::models::bart;
using pytorch::ParamsProvider;
using pytorch::Values;

using mapping::MapLinear;
using mapping::MapNorm;
using mapping::ParamsMap;
using mapping::Writer;
using mapping::WriterOf;

// A parameter that a checkpoint entry fills, with its shape (its matrix is released until the
// checkpoint's values take its place), and whether it is part of the record written.
struct MappedParam {
  nn::ParamPtr param;
  int rows = 0;
  int cols = 0;
  bool written = true;
};

const nn::linear::Model& LinearAt(const nn::ModuleList<nn::StandardModel>& list, std::size_t i) {
  return dynamic_cast<const nn::linear::Model&>(*list[i]);
}

void MapHeads(ParamsMap& m, const std::string& prefix, const char* kind,
              const mb::mha::Model& attention) {
  for (std::size_t h = 0; h < attention.Heads.size(); ++h) {
    const std::string head = common::Sprintf("%s.%d.%s", prefix.c_str(), static_cast<int>(h), kind);
    MapLinear(m, head + ".q_proj", *attention.Heads[h]->Query);
    MapLinear(m, head + ".k_proj", *attention.Heads[h]->Key);
    MapLinear(m, head + ".v_proj", *attention.Heads[h]->Value);
  }
}

void MapFeedForward(ParamsMap& m, const std::string& prefix, const mb::FeedForwardBlock& ff) {
  MapLinear(m, prefix + ".fc1", LinearAt(ff.FFN, 0));
  MapLinear(m, prefix + ".fc2", LinearAt(ff.FFN, 2));
  MapNorm(m, prefix + ".final_layer_norm", *ff.Norm);
}

void MapEncoderParams(ParamsMap& m, const mb::Encoder& enc) {
  for (std::size_t i = 0; i < enc.Layers.size(); ++i) {
    const mb::EncoderLayer& layer = *enc.Layers[i];
    const std::string prefix = common::Sprintf("model.encoder.layers.%d", static_cast<int>(i));
    const mb::SelfAttentionBlock& self = layer.SelfAttention->Inner();
    MapHeads(m, prefix, "self_attn", *self.Attention);
    MapLinear(m, prefix + ".self_attn.out_proj", *self.Attention->OutputMerge);
    MapNorm(m, prefix + ".self_attn_layer_norm", *self.Norm);
    MapFeedForward(m, prefix, layer.FF->Inner());
  }
  MapNorm(m, "model.encoder.layernorm_embedding", *enc.Embeddings->Norm);
  MapNorm(m, "model.encoder.layer_norm", *enc.LayerNorm);
}

void MapDecoderParams(ParamsMap& m, const mb::Decoder& dec) {
  for (std::size_t i = 0; i < dec.Layers.size(); ++i) {
    const mb::DecoderLayer& layer = *dec.Layers[i];
    const std::string prefix = common::Sprintf("model.decoder.layers.%d", static_cast<int>(i));
    const mb::SelfAttentionBlock& self = layer.SelfAttention->Inner();
    MapHeads(m, prefix, "self_attn", *self.Attention);
    MapLinear(m, prefix + ".self_attn.out_proj", *self.Attention->OutputMerge);
    MapNorm(m, prefix + ".self_attn_layer_norm", *self.Norm);
    const mb::CrossAttentionBlock& cross = layer.CrossAttention->Inner();
    MapHeads(m, prefix, "encoder_attn", *cross.Attention);
    MapLinear(m, prefix + ".encoder_attn.out_proj", *cross.Attention->OutputMerge);
    MapNorm(m, prefix + ".encoder_attn_layer_norm", *cross.Norm);
    MapFeedForward(m, prefix, layer.FF->Inner());
  }
  MapNorm(m, "model.decoder.layernorm_embedding", *dec.Embeddings->Norm);
  MapNorm(m, "model.decoder.layer_norm", *dec.LayerNorm);
}

void MapClassifier(ParamsMap& m, const mb::Classifier& c) {
  MapLinear(m, "classification_head.dense", LinearAt(c.Layers, 0));
  MapLinear(m, "classification_head.out_proj", LinearAt(c.Layers, 2));
}

void MapProjectionLayer(ParamsMap& m, const nn::linear::Model& projection) {
  m["model.shared.weight"] = projection.W;
  m["final_logits_bias"] = projection.B;
}

// Whether the name-table part `name` may keep the zeros it was built with when no checkpoint entry
// fills it; every other part of the record written must be filled (the parts of the head that is
// not written never count). These are the parts that real hub checkpoints leave out:
//  - "final_logits_bias": a buffer of zeros in the generation models, which checkpoints saved
//    before it existed lack; zero is its value;
//  - the embedding norms ("model.encoder.layernorm_embedding.*" and the decoder's) without
//    "normalize_embedding": Marian and Pegasus checkpoints have none, and the model does not
//    apply them;
//  - the final norms ("model.encoder.layer_norm.*" and the decoder's) without
//    "add_final_layer_norm": BART and Marian checkpoints have none, and the model does not apply
//    them.
// Not in the name table, and so never missing here: the token table and the learned position
// tables (copied before the matching pass; a missing one fails there), the sinusoid position
// tables of Marian and Pegasus (computed when the model is built; the copies that some checkpoints
// hold are not read), and the checkpoints' tied copies of the token table
// ("model.encoder.embed_tokens.weight", "model.decoder.embed_tokens.weight", "lm_head.weight"):
// the model has one token table, and the projection's weight is filled from "model.shared.weight"
// as well.
bool MayStayEmpty(const std::string& name, const mb::Config& config) {
  if (name == "final_logits_bias") return true;
  if (name.starts_with("model.encoder.layernorm_embedding.") ||
      name.starts_with("model.decoder.layernorm_embedding.")) {
    return !config.NormalizeEmbedding;
  }
  if (name.starts_with("model.encoder.layer_norm.") ||
      name.starts_with("model.decoder.layer_norm.")) {
    return !config.FinalLayerNorm;
  }
  return false;
}

// Puts the first `table.Size` rows of the checkpoint entry `name` in place of the table's rows,
// without removing the entry. The rows view the checkpoint's list; nothing is copied.
template <mat::float_::Width T>
common::Status CopyTable(const ParamsProvider<T>& params, const std::string& name,
                         nn::embedding::Model& table) {
  if (!params.Contains(name)) return common::Error("bart: checkpoint lacks " + common::Quote(name));
  const Values<T> values = params.Get(name);
  const std::size_t w = static_cast<std::size_t>(table.Dim);
  const std::size_t rows = static_cast<std::size_t>(table.Size);
  if (values.size() < rows * w) {
    return common::Error(common::Sprintf("bart: %s holds %zu values; %zu rows of %zu need %zu",
                                         name.c_str(), values.size(), rows, w, rows * w),
                         mapping::ErrSizeMismatch());
  }
  auto owner = std::make_shared<Values<T>>(values);
  T* base = const_cast<T*>(owner->data());  // only read, never written
  std::vector<nn::ParamPtr> weights(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto list = mat::float_::List<T>::View(base + i * w, w, owner);
    auto param = std::make_shared<nn::Param>();
    param->Matrix = mat::NewDense<T>(mat::WithShape(static_cast<int>(w), 1),
                                     mat::WithBacking(std::move(list)));
    weights[i] = std::move(param);
  }
  // The zero rows are released together (one by one they would leave a scattered heap).
  table.Weights.swap(weights);
  weights.clear();
  ::malloc_trim(0);
  return common::OkStatus();
}

// The records that a conversion can write: the bare model or one of its two heads.
enum class Record { kBase, kGeneration, kClassification };

// The record of each architecture that the first "architectures" entry may name.
struct Architecture {
  std::string_view name;
  Record record;
};
constexpr Architecture kArchitectures[] = {
    {"BartBase", Record::kBase},
    {"BartForConditionalGeneration", Record::kGeneration},
    {"MarianMTModel", Record::kGeneration},
    {"PegasusForConditionalGeneration", Record::kGeneration},
    {"BartForSequenceClassification", Record::kClassification},
};

// The head of a record, and so the task that reads it.
mb::Head HeadOf(Record r) {
  switch (r) {
    case Record::kBase:
      return mb::Head::kBase;
    case Record::kGeneration:
      return mb::Head::kGeneration;
    case Record::kClassification:
      return mb::Head::kClassification;
  }
  return mb::Head::kBase;
}

// The record of the first architecture ("BartBase" when the list is absent).
common::Result<Record> FirstArchitecture(const mb::Config& c) {
  if (!c.Architecture.has_value()) return Record::kBase;
  if (c.Architecture->empty()) return common::Error("bart: empty \"architectures\" list");
  const std::string& a = c.Architecture->front();
  for (const Architecture& row : kArchitectures) {
    if (row.name == a) return row.record;
  }
  return common::Error("bart: unsupported architecture " + a);
}

// What building the model of the configuration costs (see mapping::ModelCost): the base model and
// both heads, as Convert builds them. The configuration has passed CheckConfig.
mapping::ModelCost CostOf(const mb::Config& c) {
  const std::int64_t d = c.DModel;
  // An attention block or a feed-forward block with its norm.
  const auto attention = [d](std::int64_t heads) {
    mapping::ModelCost a;
    a.Add(3 * heads, d / heads, d).Add(3 * heads, d / heads, 1).Add(heads, 1, 1);
    a.Add(1, d, d).Add(1, d, 1).Add(2, d, 1).Add(1, 1, 1);
    return a;
  };
  const auto feed_forward = [d](std::int64_t f) {
    mapping::ModelCost a;
    a.Add(1, f, d).Add(1, f, 1).Add(1, d, f).Add(1, d, 1).Add(2, d, 1).Add(1, 1, 1);
    return a;
  };
  mapping::ModelCost encoder_layer;
  encoder_layer.Add(1, attention(c.EncoderAttentionHeads)).Add(1, feed_forward(c.EncoderFFNDim));
  mapping::ModelCost decoder_layer;
  decoder_layer.Add(2, attention(c.DecoderAttentionHeads)).Add(1, feed_forward(c.DecoderFFNDim));
  const std::int64_t positions =
      std::int64_t{c.MaxPositionEmbeddings} + c.Draventa.PositionalEncoderOffset;
  mapping::ModelCost cost;
  cost.Add(c.VocabSize + 2 * positions, d, 1);  // the rows of the token and position tables
  cost.Add(c.EncoderLayers, encoder_layer).Add(c.DecoderLayers, decoder_layer);
  cost.Add(8, d, 1).Add(4, 1, 1);                      // embedding and final norms
  cost.Add(1, c.VocabSize, d).Add(3, c.VocabSize, 1);  // projection and masks
  cost.Add(1, d, d).Add(1, d, 1).Add(1, c.NumLabels, d).Add(1, c.NumLabels, 1);  // classifier
  return cost;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string FixParamsName(std::string_view name) {
  return ReplaceAll(ReplaceAll(std::string(name), ".gamma", ".weight"), ".beta", ".bias");
}

template <typename T>
common::Status FixAttentionLayers(ParamsProvider<T>& params, const mb::Config& config) {
  struct Step {
    int layers;
    int heads;
    const char* source;
    const char* target;
  };
  const Step steps[] = {
      {config.EncoderLayers, config.EncoderAttentionHeads, "model.encoder.layers.%d.self_attn",
       "model.encoder.layers.%d.%d.self_attn"},
      {config.DecoderLayers, config.DecoderAttentionHeads, "model.decoder.layers.%d.self_attn",
       "model.decoder.layers.%d.%d.self_attn"},
      {config.DecoderLayers, config.DecoderAttentionHeads, "model.decoder.layers.%d.encoder_attn",
       "model.decoder.layers.%d.%d.encoder_attn"},
  };
  static constexpr const char* kParts[] = {"q_proj", "k_proj", "v_proj"};
  for (const Step& step : steps) {
    if (step.layers > 0 && step.heads < 1) {
      return common::Error(common::Sprintf("bart: %d attention heads; at least 1 needed", step.heads));
    }
    const std::size_t heads = static_cast<std::size_t>(step.heads);
    for (int l = 0; l < step.layers; ++l) {
      const std::string source = common::Sprintf(step.source, l);
      Values<T> weights[3];
      Values<T> biases[3];
      for (int p = 0; p < 3; ++p) {
        weights[p] = params.Pop(source + "." + kParts[p] + ".weight");
        biases[p] = params.Pop(source + "." + kParts[p] + ".bias");
      }
      const std::size_t d = biases[0].size();
      if (d == 0 || d % heads != 0) {
        // No bias: the checkpoint lacks it. One of another width: the head count does not fit it.
        const common::Error e(common::Sprintf(
            "bart: %s.q_proj.bias holds %zu values, which cannot be cut into %d heads",
            source.c_str(), d, step.heads));
        return d == 0 ? e : common::Error(e.message(), mapping::ErrSizeMismatch());
      }
      for (int p = 0; p < 3; ++p) {
        if (weights[p].size() != d * d || biases[p].size() != d) {
          return common::Error(common::Sprintf(
              "bart: %s.%s holds %zu weights and %zu biases; %zu and %zu expected for %d heads",
              source.c_str(), kParts[p], weights[p].size(), biases[p].size(), d * d, d, step.heads));
        }
      }
      const std::size_t hw = d / heads;
      for (std::size_t h = 0; h < heads; ++h) {
        const std::string target = common::Sprintf(step.target, l, static_cast<int>(h));
        for (int p = 0; p < 3; ++p) {
          params.Set(target + "." + kParts[p] + ".weight", weights[p].Sub(h * hw * d, hw * d));
          params.Set(target + "." + kParts[p] + ".bias", biases[p].Sub(h * hw, hw));
        }
      }
    }
  }
  return common::OkStatus();
}

template <mat::float_::Width T>
common::Status Convert(const std::string& model_dir, bool overwrite,
                       const mapping::Progress& progress) {
  const std::string config_path = common::JoinPath(model_dir, "config.json");
  const std::string checkpoint_path = common::JoinPath(model_dir, "pytorch_model.bin");
  const std::string model_path = common::JoinPath(model_dir, nn::kModelFileName);

  struct stat st;
  if (!overwrite && ::stat(model_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    common::jsonlog::Default()
        .Info()
        .Str("model", model_path)
        .Msg("model file already exists, skipping conversion");
    return common::OkStatus();
  }

  // Everything read here comes from the model folder; its errors name the file and the way out.
  const auto from = [](const std::string& path, common::Status s) {
    return s.ok() ? s : common::Status(models::ModelFileError(path, s.error()));
  };
  auto config_read = mb::ConfigFromFile(config_path);
  if (!config_read.ok()) return models::ModelFileError(config_path, config_read.error());
  mb::Config config = std::move(config_read).value();
  config.Draventa.Training = true;
  if (config.ModelType == "bart") config.Draventa.PositionalEncoderOffset = 2;
  auto first = FirstArchitecture(config);
  if (!first.ok()) return models::ModelFileError(config_path, first.error());
  const Record record = *first;
  RETURN_IF_ERROR(from(config_path, mb::CheckConfig(config)));
  RETURN_IF_ERROR(from(config_path, mapping::CheckActivation("bart", "activation_function",
                                                             config.ActivationFunction)));
  // Sizes that no checkpoint of the model fits are refused before anything is built for them.
  RETURN_IF_ERROR(mapping::CheckModelFits("bart", CostOf(config), config_path, checkpoint_path));
  // The settings that the task reading the record relies on, as its loader checks them: a model
  // file that no load accepts is not written. The tokenizer is not known here, so the start id is
  // checked as the byte-pair form feeds it.
  RETURN_IF_ERROR(from(config_path, mb::CheckSettings(config, mb::SizesOf(config, sizeof(T)),
                                                      HeadOf(record), /*feeds_bos=*/true)));

  // The model is built before the checkpoint is read, and the zero matrices that the checkpoint
  // replaces are released as soon as each part is built (the base model, then the generation
  // head, then the classification head), so that the built model and the checkpoint are never
  // held in full at the same time, and neither is the whole built model.
  const bool generation_written = record == Record::kGeneration;
  const bool classification_written = record == Record::kClassification;
  mapping::Params<MappedParam> parts;
  auto release = [&parts](ParamsMap& names, bool written) {
    for (auto& [name, param] : names) {
      const auto shape = param->Shape();
      const MappedParam p{param, shape[0], shape.size() > 1 ? shape[1] : 1, written};
      const std::size_t size = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.cols);
      parts.emplace(name, mapping::Param<MappedParam>{p, size});
      param->ReplaceValue(nullptr);
    }
    names.clear();
    ::malloc_trim(0);
  };
  ParamsMap names;
  std::shared_ptr<mb::Model> model = mb::New<T>(config);
  std::vector<nn::embedding::Model*> tables = {model->Embeddings.get()};
  if (!config.StaticPositionEmbeddings) {
    tables.push_back(model->Encoder->Embeddings->PositionalEncoder->Embeddings.get());
    tables.push_back(model->Decoder->Embeddings->PositionalEncoder->Embeddings.get());
  }
  for (nn::embedding::Model* table : tables) std::vector<nn::ParamPtr>(table->Weights.size()).swap(table->Weights);
  MapEncoderParams(names, *model->Encoder);
  MapDecoderParams(names, *model->Decoder);
  release(names, true);
  auto generation = mb::NewModelForConditionalGeneration<T>(model);
  MapProjectionLayer(names, *generation->Projection);
  release(names, generation_written);
  auto classification = mb::NewModelForSequenceClassification<T>(model);
  MapClassifier(names, *classification->Classifier);
  release(names, classification_written);

  ParamsProvider<T> params = pytorch::NewParamsProvider<T>();
  params.WithNameMapping(FixParamsName).WithPreProcessing([config](ParamsProvider<T>& p) {
    return FixAttentionLayers<T>(p, config);
  });
  // Once the checkpoint has read whole, an entry of another size than the configuration gives
  // its part is the configuration's fault (mapping::FileAtFault).
  const auto at_fault = [&](common::Status s) {
    return mapping::FileAtFault(std::move(s), config_path, checkpoint_path);
  };
  RETURN_IF_ERROR(at_fault(params.Load(checkpoint_path)));

  RETURN_IF_ERROR(at_fault(CopyTable<T>(params, "model.shared.weight", *model->Embeddings)));
  if (!config.StaticPositionEmbeddings) {
    RETURN_IF_ERROR(
        at_fault(CopyTable<T>(params, "model.encoder.embed_positions.weight",
                              *model->Encoder->Embeddings->PositionalEncoder->Embeddings)));
    RETURN_IF_ERROR(
        at_fault(CopyTable<T>(params, "model.decoder.embed_positions.weight",
                              *model->Decoder->Embeddings->PositionalEncoder->Embeddings)));
  }

  // The parameter takes a matrix that views the checkpoint's values (which are only read) instead
  // of a copy, and its zero matrix is released: the converted model never holds a second copy of
  // the weights.
  const auto adopt = [](Values<T> values, mapping::Param<MappedParam>& part) {
    auto owner = std::make_shared<Values<T>>(std::move(values));
    auto list = mat::float_::List<T>::View(const_cast<T*>(owner->data()), owner->size(), owner);
    mat::MatrixPtr value = mat::NewDense<T>(mat::WithShape(part.target.rows, part.target.cols),
                                            mat::WithBacking(std::move(list)));
    value->SetRequiresGrad(true);  // as the built parameter's
    part.target.param->ReplaceValue(std::move(value));
    return common::OkStatus();
  };
  auto matched = mapping::Match(params, parts, adopt);
  if (!matched.ok()) return at_fault(matched.error());
  const std::vector<std::string> not_mapped = std::move(matched).value();
  // Parameters without a checkpoint entry keep the zeros they were built with.
  for (auto& [name, part] : parts) {
    if (!part.matched) {
      mat::MatrixPtr zeros = mat::NewDense<T>(mat::WithShape(part.target.rows, part.target.cols));
      zeros->SetRequiresGrad(true);
      part.target.param->ReplaceValue(std::move(zeros));
    }
  }
  mapping::ReportAnomalies(common::jsonlog::Level::kTrace, parts, not_mapped);
  // A part that nothing filled would be written as zeros: the model would run, and be wrong.
  const auto may_stay_empty = [&config](const std::string& name,
                                        const mapping::Param<MappedParam>& part) {
    return !part.target.written || MayStayEmpty(name, config);
  };
  RETURN_IF_ERROR(from(checkpoint_path, mapping::CheckFilled("bart", parts, may_stay_empty)));

  Writer write;
  switch (record) {
    case Record::kBase:
      write = WriterOf(model);
      break;
    case Record::kGeneration:
      write = WriterOf(generation);
      break;
    case Record::kClassification:
      write = WriterOf(classification);
      break;
  }
  return mapping::WriteModel(write, "bart", config_path, model_path, progress);
}

template common::Status Convert<float>(const std::string&, bool, const mapping::Progress&);
template common::Status Convert<double>(const std::string&, bool, const mapping::Progress&);
template common::Status FixAttentionLayers<float>(ParamsProvider<float>&, const mb::Config&);
template common::Status FixAttentionLayers<double>(ParamsProvider<double>&, const mb::Config&);

}  // namespace draventa::converter::bart
