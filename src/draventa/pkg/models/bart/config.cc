#include "draventa/pkg/models/bart/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/strings.h"

namespace draventa::models::bart {
namespace {

using Json = nlohmann::ordered_json;

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

common::Error KindError(const Json& v, std::string_view key, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) {
    what += ' ';
    what += v.dump();
  }
  return common::Error(common::Sprintf("json: cannot unmarshal %s into field \"%.*s\" of type %.*s",
                                       what.c_str(), static_cast<int>(key.size()), key.data(),
                                       static_cast<int>(type.size()), type.data()));
}

common::Status Get(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return KindError(v, key, "bool");
  out = v.get<bool>();
  return common::OkStatus();
}

common::Status Get(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return KindError(v, key, "string");
  out = v.get_ref<const std::string&>();
  return common::OkStatus();
}

common::Status Get(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) return KindError(v, key, "float64");
  out = v.get<double>();
  return common::OkStatus();
}

common::Status Get(const Json& v, std::string_view key, int& out) {
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      out = static_cast<int>(x);
      return common::OkStatus();
    }
  } else if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(x);
      return common::OkStatus();
    }
  }
  return KindError(v, key, "int");
}

template <class T>
common::Status Get(const Json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) return KindError(v, key, "array");
  out.clear();
  for (const Json& e : v) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, key, item));
    out.push_back(std::move(item));
  }
  return common::OkStatus();
}

template <class T>
common::Status Get(const Json& v, std::string_view key, std::map<std::string, T>& out) {
  if (!v.is_object()) return KindError(v, key, "map");
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, key, item));
    out[k] = std::move(item);
  }
  return common::OkStatus();
}

common::Status Get(const Json& v, std::string_view key, std::map<int, std::string>& out) {
  if (!v.is_object()) return KindError(v, key, "map");
  for (const auto& [k, e] : v.items()) {
    int id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec != std::errc() || end != k.data() + k.size()) {
      return common::Error(common::Sprintf("json: cannot unmarshal number %s into Go value of type int",
                                           k.c_str()));
    }
    std::string s;
    if (!e.is_null()) RETURN_IF_ERROR(Get(e, key, s));
    out[id] = std::move(s);
  }
  return common::OkStatus();
}

struct Field {
  std::string_view key;
  std::function<common::Status(const Json&)> set;
};

template <class T>
Field F(std::string_view key, T& out) {
  return Field{key, [key, &out](const Json& v) { return Get(v, key, out); }};
}

// Stores the object's members into the fields (exact key first, then case-insensitive); records
// in `seen` the keys of the fields that received a value.
common::Status DecodeObject(const Json& obj, std::string_view what, const std::vector<Field>& fields,
                            std::vector<std::string_view>* seen) {
  if (obj.is_null()) return common::OkStatus();
  if (!obj.is_object()) {
    return common::Error(common::Sprintf("json: cannot unmarshal %s into %.*s", KindName(obj),
                                         static_cast<int>(what.size()), what.data()));
  }
  for (const auto& [key, value] : obj.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (common::EqualFoldASCII(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || value.is_null()) continue;
    RETURN_IF_ERROR(field->set(value));
    if (seen != nullptr) seen->push_back(field->key);
  }
  return common::OkStatus();
}

common::Status Decode(const Json& j, Config& c, std::vector<std::string_view>& seen) {
  DraventaConfig& d = c.Draventa;
  return DecodeObject(
      j, "bart.Config",
      {
          F("_num_labels", c.NumLabels),
          F("activation_dropout", c.ActivationDropout),
          F("activation_function", c.ActivationFunction),
          F("add_bias_logits", c.BiasLogits),
          F("add_final_layer_norm", c.FinalLayerNorm),
          {"architectures",
           [&c](const Json& v) -> common::Status {
             std::vector<std::string> list;
             RETURN_IF_ERROR(Get(v, "architectures", list));
             c.Architecture = std::move(list);
             return common::OkStatus();
           }},
          F("attention_dropout", c.AttentionDropout),
          F("bos_token_id", c.BosTokenID),
          F("classif_dropout", c.ClassifierDropout),
          F("d_model", c.DModel),
          F("decoder_attention_heads", c.DecoderAttentionHeads),
          F("decoder_ffn_dim", c.DecoderFFNDim),
          F("decoder_layerdrop", c.DecoderLayerDrop),
          F("decoder_layers", c.DecoderLayers),
          F("decoder_start_token_id", c.DecoderStartTokenID),
          F("dropout", c.Dropout),
          F("encoder_attention_heads", c.EncoderAttentionHeads),
          F("encoder_ffn_dim", c.EncoderFFNDim),
          F("encoder_layerdrop", c.EncoderLayerDrop),
          F("encoder_layers", c.EncoderLayers),
          F("eos_token_id", c.EosTokenID),
          F("finetuning_task", c.FineTuningTask),
          F("force_bos_token_to_be_generated", c.ForceBosTokenToBeGenerated),
          F("id2label", c.ID2Label),
          F("init_std", c.InitStd),
          F("is_encoder_decoder", c.IsEncoderDecoder),
          F("label2id", c.Label2ID),
          F("length_penalty", c.LengthPenalty),
          F("max_position_embeddings", c.MaxPositionEmbeddings),
          F("model_type", c.ModelType),
          F("normalize_before", c.NormalizeBefore),
          F("normalize_embedding", c.NormalizeEmbedding),
          F("num_hidden_layers", c.NumHiddenLayers),
          F("output_past", c.OutputPast),
          F("pad_token_id", c.PadTokenID),
          F("scale_embedding", c.ScaleEmbedding),
          F("static_position_embeddings", c.StaticPositionEmbeddings),
          F("total_flos", c.TotalFlos),
          F("vocab_size", c.VocabSize),
          F("num_beams", c.NumBeams),
          F("max_length", c.MaxLength),
          F("min_length", c.MinLength),
          F("bad_words_ids", c.BadWordsIDs),
          F("early_stopping", c.EarlyStopping),
          F("no_repeat_ngram_size", c.NoRepeatNGramSize),
          F("extra_special_tokens", c.ExtraSpecialTokens),
          {"Draventa",
           [&d](const Json& v) {
             return DecodeObject(
                 v, "bart.DraventaConfig",
                 {
                     F("training", d.Training),
                     F("positional_encoder_offset", d.PositionalEncoderOffset),
                     F("shared_embeddings_store_name", d.SharedEmbeddingsStoreName),
                     F("decoder_positional_encoding_store_name",
                       d.DecoderPositionalEncodingStoreName),
                     F("encoder_positional_encoding_store_name",
                       d.EncoderPositionalEncodingStoreName),
                 },
                 nullptr);
           }},
      },
      &seen);
}

std::string ParseMessage(std::string message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// The structure that a model type implies for the keys a file leaves out.
struct Structure {
  bool normalize_before, normalize_embedding, final_layer_norm, static_positions, scale;
};

Structure StructureOf(const std::string& model_type) {
  if (model_type == "bart") return {false, true, false, false, false};
  if (model_type == "marian") return {false, false, false, true, true};
  if (model_type == "pegasus") return {true, false, true, true, true};
  return {false, true, false, false, false};
}

}  // namespace

common::Result<int> Config::EntailmentID() const {
  auto it = Label2ID.find("entailment");
  if (it == Label2ID.end()) return common::Error("bart: `entailment` label not found");
  return it->second;
}

common::Result<int> Config::ContradictionID() const {
  auto it = Label2ID.find("contradiction");
  if (it == Label2ID.end()) return common::Error("bart: `contradiction` label not found");
  return it->second;
}

common::Result<Config> ConfigFromJSON(std::string_view text) {
  Json j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return common::Error(ParseMessage(e.what()));
  }
  Config c;
  std::vector<std::string_view> seen;
  RETURN_IF_ERROR(Decode(j, c, seen));
  auto has = [&seen](std::string_view key) {
    for (std::string_view k : seen) {
      if (k == key) return true;
    }
    return false;
  };
  const Structure s = StructureOf(c.ModelType);
  if (!has("normalize_before")) c.NormalizeBefore = s.normalize_before;
  if (!has("normalize_embedding")) c.NormalizeEmbedding = s.normalize_embedding;
  if (!has("add_final_layer_norm")) c.FinalLayerNorm = s.final_layer_norm;
  if (!has("static_position_embeddings")) c.StaticPositionEmbeddings = s.static_positions;
  if (!has("scale_embedding")) c.ScaleEmbedding = s.scale;
  if (c.MaxLength == 0) c.MaxLength = c.MaxPositionEmbeddings;
  if (c.NumBeams == 0) c.NumBeams = 4;
  return c;
}

common::Result<Config> ConfigFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::PathError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::PathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ConfigFromJSON(content);
}

}  // namespace draventa::models::bart
