/*
 * Reads a model's JSON settings into a Config. Decode binds each known key to its Config field and
 * lists in `seen` the top-level keys the text contained. ConfigFromJSON then fills the structural
 * flags that the text left out from defaults chosen by model_type, and replaces a zero MaxLength
 * or NumBeams. ConfigFromFile reads the text from a path and puts the quoted path in front of any
 * error. The label lookups turn Label2ID into the entailment and contradiction ids.
 */
#include "draventa/pkg/models/bart/config.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "draventa/pkg/models/configjson.h"

namespace draventa::models::bart {
namespace {

using Json = ConfigJson;

// Returns the first decoding error. `seen` is the only record of which keys were present, and
// ConfigFromJSON relies on it to tell an explicit false from a missing key.
common::Status Decode(const Json& j, Config& c, std::vector<std::string_view>& seen) {
  DraventaConfig& d = c.Draventa;
  return DecodeObject(
      j, "",
      {
          FieldOf("_num_labels", c.NumLabels),
          FieldOf("activation_dropout", c.ActivationDropout),
          FieldOf("activation_function", c.ActivationFunction),
          FieldOf("add_bias_logits", c.BiasLogits),
          FieldOf("add_final_layer_norm", c.FinalLayerNorm),
          {"architectures",
           [&c](const Json& v) -> common::Status {
             // Reads into a local list and moves it only once Get succeeds, so a malformed value
             // leaves c.Architecture as it was.
             std::vector<std::string> list;
             RETURN_IF_ERROR(Get(v, "architectures", list));
             c.Architecture = std::move(list);
             return common::OkStatus();
           }},
          FieldOf("attention_dropout", c.AttentionDropout),
          FieldOf("bos_token_id", c.BosTokenID),
          FieldOf("classif_dropout", c.ClassifierDropout),
          FieldOf("d_model", c.DModel),
          FieldOf("decoder_attention_heads", c.DecoderAttentionHeads),
          FieldOf("decoder_ffn_dim", c.DecoderFFNDim),
          FieldOf("decoder_layerdrop", c.DecoderLayerDrop),
          FieldOf("decoder_layers", c.DecoderLayers),
          FieldOf("decoder_start_token_id", c.DecoderStartTokenID),
          FieldOf("dropout", c.Dropout),
          FieldOf("encoder_attention_heads", c.EncoderAttentionHeads),
          FieldOf("encoder_ffn_dim", c.EncoderFFNDim),
          FieldOf("encoder_layerdrop", c.EncoderLayerDrop),
          FieldOf("encoder_layers", c.EncoderLayers),
          FieldOf("eos_token_id", c.EosTokenID),
          FieldOf("finetuning_task", c.FineTuningTask),
          FieldOf("force_bos_token_to_be_generated", c.ForceBosTokenToBeGenerated),
          FieldOf("id2label", c.ID2Label),
          FieldOf("init_std", c.InitStd),
          FieldOf("is_encoder_decoder", c.IsEncoderDecoder),
          FieldOf("label2id", c.Label2ID),
          FieldOf("length_penalty", c.LengthPenalty),
          FieldOf("max_position_embeddings", c.MaxPositionEmbeddings),
          FieldOf("model_type", c.ModelType),
          FieldOf("normalize_before", c.NormalizeBefore),
          FieldOf("normalize_embedding", c.NormalizeEmbedding),
          FieldOf("num_hidden_layers", c.NumHiddenLayers),
          FieldOf("output_past", c.OutputPast),
          FieldOf("pad_token_id", c.PadTokenID),
          FieldOf("scale_embedding", c.ScaleEmbedding),
          FieldOf("static_position_embeddings", c.StaticPositionEmbeddings),
          FieldOf("total_flos", c.TotalFlos),
          FieldOf("vocab_size", c.VocabSize),
          FieldOf("num_beams", c.NumBeams),
          FieldOf("max_length", c.MaxLength),
          FieldOf("min_length", c.MinLength),
          FieldOf("bad_words_ids", c.BadWordsIDs),
          FieldOf("early_stopping", c.EarlyStopping),
          FieldOf("no_repeat_ngram_size", c.NoRepeatNGramSize),
          FieldOf("extra_special_tokens", c.ExtraSpecialTokens),
          {"Draventa",
           [&d](const Json& v) {
             // The nested "Draventa" object is decoded with no seen list, so its keys never count
             // as present for the defaults filled in later.
             return DecodeObject(
                 v, "Draventa",
                 {
                     FieldOf("training", d.Training),
                     FieldOf("positional_encoder_offset", d.PositionalEncoderOffset),
                     FieldOf("shared_embeddings_store_name", d.SharedEmbeddingsStoreName),
                     FieldOf("decoder_positional_encoding_store_name",
                             d.DecoderPositionalEncodingStoreName),
                     FieldOf("encoder_positional_encoding_store_name",
                             d.EncoderPositionalEncodingStoreName),
                 },
                 nullptr);
           }},
      },
      &seen);
}

// The structure that a model type implies for the keys a file leaves out.
struct Structure {
  // Aggregate initialisation in StructureOf fills these fields in the order they are declared, so
  // reordering them silently swaps the defaults.
  bool normalize_before, normalize_embedding, final_layer_norm, static_positions, scale;
};

// An unknown or empty model_type gets the same defaults as "bart". For example, "pegasus" gives
// pre-norm, a final layer norm, sinusoidal positions and scaled embeddings, with no embedding
// norm.
Structure StructureOf(const std::string& model_type) {
  if (model_type == "bart") return {false, true, false, false, false};
  if (model_type == "marian") return {false, false, false, true, true};
  if (model_type == "pegasus") return {true, false, true, true, true};
  return {false, true, false, false, false};
}

}  // namespace

// Fails with an error when Label2ID has no "entailment" key, so a caller gets an error rather than
// a made-up id.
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
  ASSIGN_OR_RETURN(const Json j, ParseConfigJSON(text));
  Config c;
  std::vector<std::string_view> seen;
  RETURN_IF_ERROR(Decode(j, c, seen));
  // A linear scan over the recorded keys; the list is short, one entry per top-level key in the
  // text.
  auto has = [&seen](std::string_view key) {
    for (std::string_view k : seen) {
      if (k == key) return true;
    }
    return false;
  };
  // Only keys missing from the text take the model type's default, so an explicit value always
  // wins. For example, a "marian" file with "scale_embedding": false keeps false, while the same
  // file without that key gets true.
  const Structure s = StructureOf(c.ModelType);
  if (!has("normalize_before")) c.NormalizeBefore = s.normalize_before;
  if (!has("normalize_embedding")) c.NormalizeEmbedding = s.normalize_embedding;
  if (!has("add_final_layer_norm")) c.FinalLayerNorm = s.final_layer_norm;
  if (!has("static_position_embeddings")) c.StaticPositionEmbeddings = s.static_positions;
  if (!has("scale_embedding")) c.ScaleEmbedding = s.scale;
  // A MaxLength of zero, whether absent or written as 0, becomes MaxPositionEmbeddings. A NumBeams
  // of zero becomes 4.
  if (c.MaxLength == 0) c.MaxLength = c.MaxPositionEmbeddings;
  if (c.NumBeams == 0) c.NumBeams = 4;
  return c;
}

common::Result<Config> ConfigFromFile(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string content, ReadConfigFile(path));
  auto config = ConfigFromJSON(content);
  if (!config.ok()) {
    // Keeps the original error as the cause while naming the file in the message.
    return common::Error(common::Quote(path) + ": " + config.error().message(), config.error());
  }
  return config;
}

}  // namespace draventa::models::bart
