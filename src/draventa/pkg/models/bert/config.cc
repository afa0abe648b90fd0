/*
 * Turns the JSON text of a model folder's configuration into a Config or a TokenizerConfig.
 * ConfigFromFile reads the file and hands the text to ConfigFromJSON, which parses it and calls
 * the Decode overload for the target type. Each Decode gives DecodeObject a table of keys, each
 * paired with the code that fills one field. Plain keys use FieldOf, and the keys that need
 * special handling use their own lambdas.
 */
#include "draventa/pkg/models/bert/config.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "draventa/pkg/models/configjson.h"

namespace draventa::models::bert {
namespace {

using Json = ConfigJson;

// Fills the four settings of the nested "Draventa" object. The Config overload below calls it for
// that key.
common::Status Decode(const Json& j, DraventaConfig& c) {
  return DecodeObject(j, "Draventa",
                      {
                          FieldOf("training", c.Training),
                          FieldOf("tokens_store_name", c.TokensStoreName),
                          FieldOf("positions_store_name", c.PositionsStoreName),
                          FieldOf("token_types_store_name", c.TokenTypesStoreName),
                      });
}

// Fills the top-level fields. "architectures" and "Draventa" use lambdas: the first because the
// field is optional, the second to reach the overload above.
common::Status Decode(const Json& j, Config& c) {
  return DecodeObject(j, "",
                      {
                          {"architectures",
                           [&](const Json& v) -> common::Status {
                             // Decodes into a local list first, so a failed read returns early and
                             // leaves Architectures as it was. A successful read of "[]" sets it
                             // to present and empty.
                             std::vector<std::string> list;
                             RETURN_IF_ERROR(Get(v, "architectures", list));
                             c.Architectures = std::move(list);
                             return common::OkStatus();
                           }},
                          FieldOf("attention_probs_dropout_prob", c.AttentionProbsDropoutProb),
                          FieldOf("gradient_checkpointing", c.GradientCheckpointing),
                          FieldOf("hidden_act", c.HiddenAct),
                          FieldOf("hidden_dropout_prob", c.HiddenDropoutProb),
                          FieldOf("hidden_size", c.HiddenSize),
                          FieldOf("embeddings_size", c.EmbeddingsSize),
                          FieldOf("initializer_range", c.InitializerRange),
                          FieldOf("intermediate_size", c.IntermediateSize),
                          FieldOf("layer_norm_eps", c.LayerNormEps),
                          FieldOf("max_position_embeddings", c.MaxPositionEmbeddings),
                          FieldOf("model_type", c.ModelType),
                          FieldOf("num_attention_heads", c.NumAttentionHeads),
                          FieldOf("num_hidden_layers", c.NumHiddenLayers),
                          FieldOf("pad_token_id", c.PadTokenId),
                          FieldOf("position_embedding_type", c.PositionEmbeddingType),
                          FieldOf("transformers_version", c.TransformersVersion),
                          FieldOf("type_vocab_size", c.TypeVocabSize),
                          FieldOf("use_cache", c.UseCache),
                          FieldOf("vocab_size", c.VocabSize),
                          FieldOf("id2label", c.ID2Label),
                          {"Draventa", [&](const Json& v) { return Decode(v, c.Draventa); }},
                      });
}

common::Status Decode(const Json& j, TokenizerConfig& c) {
  return DecodeObject(j, "",
                      {
                          FieldOf("do_lower_case", c.DoLowerCase),
                          FieldOf("unk_token", c.UnkToken),
                          FieldOf("sep_token", c.SepToken),
                          FieldOf("pad_token", c.PadToken),
                          FieldOf("cls_token", c.ClsToken),
                          FieldOf("mask_token", c.MaskToken),
                          FieldOf("tokenize_chinese_chars", c.TokenizeChineseChars),
                          {"strip_accents",
                           [&](const Json& v) {
                             // Re-serializes the value and parses it into its own nlohmann::json.
                             // Any JSON kind (bool, string, null) is kept as it stands, and
                             // nothing is checked, so this entry always returns OK.
                             c.StripAccents = nlohmann::json::parse(v.dump());
                             return common::OkStatus();
                           }},
                          FieldOf("model_max_length", c.ModelMaxLength),
                      });
}

}  // namespace

template <class T>
common::Result<T> ConfigFromJSON(std::string_view text) {
  // A parse failure returns before decoding. `out` starts from the struct's defaults, so keys the
  // text lacks keep those values.
  ASSIGN_OR_RETURN(const Json j, ParseConfigJSON(text));
  T out;
  RETURN_IF_ERROR(Decode(j, out));
  return out;
}

template <class T>
common::Result<T> ConfigFromFile(const std::string& path) {
  // A read failure is returned as it is, and nothing is parsed.
  ASSIGN_OR_RETURN(const std::string content, ReadConfigFile(path));
  return ConfigFromJSON<T>(content);
}

// The templates are defined only in this file, so these four instantiations are the only ones
// other files can link against.
template common::Result<Config> ConfigFromFile<Config>(const std::string&);
template common::Result<TokenizerConfig> ConfigFromFile<TokenizerConfig>(const std::string&);
template common::Result<Config> ConfigFromJSON<Config>(std::string_view);
template common::Result<TokenizerConfig> ConfigFromJSON<TokenizerConfig>(std::string_view);

}  // namespace draventa::models::bert
