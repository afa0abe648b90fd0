#include "draventa/pkg/models/bert/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace draventa::models::bert {
namespace {

using common::PathError;
using common::EqualFoldASCII;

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
    what.push_back(' ');
    what.append(v.dump());
  }
  return common::Error(common::Sprintf("json: cannot unmarshal %s into field \"%.*s\" of type %.*s",
                                       what.c_str(), static_cast<int>(key.size()), key.data(),
                                       static_cast<int>(type.size()), type.data()));
}

// One field of a record: its key and how a (non-null) value is stored into it.
struct Field {
  std::string_view key;
  std::function<common::Status(const Json&)> set;
};

common::Status SetBool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return KindError(v, key, "bool");
  out = v.get<bool>();
  return common::OkStatus();
}

common::Status SetString(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return KindError(v, key, "string");
  out = v.get_ref<const std::string&>();
  return common::OkStatus();
}

common::Status SetFloat(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) return KindError(v, key, "float64");
  out = v.get<double>();
  return common::OkStatus();
}

template <class I>
common::Status SetInt(const Json& v, std::string_view key, I& out, const char* type) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const std::int64_t x = v.get<std::int64_t>();
    if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(x);
      return common::OkStatus();
    }
  } else if (v.is_number_unsigned()) {
    const std::uint64_t x = v.get<std::uint64_t>();
    if (x <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(x);
      return common::OkStatus();
    }
  }
  return KindError(v, key, type);
}

// Stores the members of a JSON object into the fields: each key goes to the field of the same
// name or, failing that, to the first field whose name matches without regard to case; later keys
// override earlier ones; null leaves a field unchanged; keys without a field are ignored.
common::Status DecodeObject(const Json& obj, std::string_view what,
                            const std::vector<Field>& fields) {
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
        if (EqualFoldASCII(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || value.is_null()) continue;
    RETURN_IF_ERROR(field->set(value));
  }
  return common::OkStatus();
}

common::Status Decode(const Json& j, DraventaConfig& c) {
  return DecodeObject(
      j, "bert.DraventaConfig",
      {
          {"training", [&](const Json& v) { return SetBool(v, "training", c.Training); }},
          {"tokens_store_name",
           [&](const Json& v) { return SetString(v, "tokens_store_name", c.TokensStoreName); }},
          {"positions_store_name",
           [&](const Json& v) {
             return SetString(v, "positions_store_name", c.PositionsStoreName);
           }},
          {"token_types_store_name",
           [&](const Json& v) {
             return SetString(v, "token_types_store_name", c.TokenTypesStoreName);
           }},
      });
}

common::Status Decode(const Json& j, Config& c) {
  auto int_field = [](std::string_view key, int& out) {
    return Field{key, [key, &out](const Json& v) { return SetInt(v, key, out, "int"); }};
  };
  auto float_field = [](std::string_view key, double& out) {
    return Field{key, [key, &out](const Json& v) { return SetFloat(v, key, out); }};
  };
  auto string_field = [](std::string_view key, std::string& out) {
    return Field{key, [key, &out](const Json& v) { return SetString(v, key, out); }};
  };
  auto bool_field = [](std::string_view key, bool& out) {
    return Field{key, [key, &out](const Json& v) { return SetBool(v, key, out); }};
  };
  return DecodeObject(j, "bert.Config",
                      {
                          {"architectures",
                           [&](const Json& v) -> common::Status {
                             if (!v.is_array()) return KindError(v, "architectures", "[]string");
                             std::vector<std::string> list;
                             list.reserve(v.size());
                             for (const Json& e : v) {
                               std::string s;
                               // Null entries become empty texts.
                               if (!e.is_null()) RETURN_IF_ERROR(SetString(e, "architectures", s));
                               list.push_back(std::move(s));
                             }
                             c.Architectures = std::move(list);
                             return common::OkStatus();
                           }},
                          float_field("attention_probs_dropout_prob", c.AttentionProbsDropoutProb),
                          bool_field("gradient_checkpointing", c.GradientCheckpointing),
                          string_field("hidden_act", c.HiddenAct),
                          float_field("hidden_dropout_prob", c.HiddenDropoutProb),
                          int_field("hidden_size", c.HiddenSize),
                          int_field("embeddings_size", c.EmbeddingsSize),
                          float_field("initializer_range", c.InitializerRange),
                          int_field("intermediate_size", c.IntermediateSize),
                          float_field("layer_norm_eps", c.LayerNormEps),
                          int_field("max_position_embeddings", c.MaxPositionEmbeddings),
                          string_field("model_type", c.ModelType),
                          int_field("num_attention_heads", c.NumAttentionHeads),
                          int_field("num_hidden_layers", c.NumHiddenLayers),
                          int_field("pad_token_id", c.PadTokenId),
                          string_field("position_embedding_type", c.PositionEmbeddingType),
                          string_field("transformers_version", c.TransformersVersion),
                          int_field("type_vocab_size", c.TypeVocabSize),
                          bool_field("use_cache", c.UseCache),
                          int_field("vocab_size", c.VocabSize),
                          {"id2label",
                           [&](const Json& v) -> common::Status {
                             if (!v.is_object())
                               return KindError(v, "id2label", "map[string]string");
                             for (const auto& [k, label] : v.items()) {
                               std::string s;
                               if (!label.is_null())
                                 RETURN_IF_ERROR(SetString(label, "id2label", s));
                               c.ID2Label[k] = std::move(s);
                             }
                             return common::OkStatus();
                           }},
                          {"Draventa", [&](const Json& v) { return Decode(v, c.Draventa); }},
                      });
}

common::Status Decode(const Json& j, TokenizerConfig& c) {
  return DecodeObject(
      j, "bert.TokenizerConfig",
      {
          {"do_lower_case",
           [&](const Json& v) { return SetBool(v, "do_lower_case", c.DoLowerCase); }},
          {"unk_token", [&](const Json& v) { return SetString(v, "unk_token", c.UnkToken); }},
          {"sep_token", [&](const Json& v) { return SetString(v, "sep_token", c.SepToken); }},
          {"pad_token", [&](const Json& v) { return SetString(v, "pad_token", c.PadToken); }},
          {"cls_token", [&](const Json& v) { return SetString(v, "cls_token", c.ClsToken); }},
          {"mask_token", [&](const Json& v) { return SetString(v, "mask_token", c.MaskToken); }},
          {"tokenize_chinese_chars",
           [&](const Json& v) {
             return SetBool(v, "tokenize_chinese_chars", c.TokenizeChineseChars);
           }},
          {"strip_accents",
           [&](const Json& v) {
             c.StripAccents = nlohmann::json::parse(v.dump());
             return common::OkStatus();
           }},
          {"model_max_length",
           [&](const Json& v) { return SetInt(v, "model_max_length", c.ModelMaxLength, "int64"); }},
      });
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParseMessage(std::string message) {
  if (message.starts_with("[json.exception.")) {
    size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// Deepest nesting of arrays and objects that a configuration may hold. Real files nest a few
// levels; the limit keeps every walk over a stored value (copies, "strip_accents" among them) far
// from the stack's end.
constexpr std::size_t kMaxDepth = 512;

// Whether the first JSON value of `text` nests deeper than kMaxDepth. Reads events only, so it
// holds no tree; a syntax error is left to the parser that follows.
bool TooDeep(std::string_view text) {
  class DepthReader : public nlohmann::json_sax<Json> {
   public:
    bool too_deep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }

   private:
    bool Enter() {
      if (++depth_ > kMaxDepth) too_deep = true;
      return !too_deep;
    }
    bool Leave() {
      --depth_;
      return true;
    }
    std::size_t depth_ = 0;
  } reader;
  Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  return reader.too_deep;
}

}  // namespace

template <class T>
common::Result<T> ConfigFromJSON(std::string_view text) {
  if (TooDeep(text)) {
    return common::Error(common::Sprintf("json: exceeded max depth of %zu nested values", kMaxDepth));
  }
  Json j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;  // the first value only
  } catch (const nlohmann::json::exception& e) {
    return common::Error(ParseMessage(e.what()));
  }
  T out;
  RETURN_IF_ERROR(Decode(j, out));
  return out;
}

template <class T>
common::Result<T> ConfigFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);  // a failure to close is of no consequence for a file only read
  return ConfigFromJSON<T>(content);
}

template common::Result<Config> ConfigFromFile<Config>(const std::string&);
template common::Result<TokenizerConfig> ConfigFromFile<TokenizerConfig>(const std::string&);
template common::Result<Config> ConfigFromJSON<Config>(std::string_view);
template common::Result<TokenizerConfig> ConfigFromJSON<TokenizerConfig>(std::string_view);

}  // namespace draventa::models::bert
