// The configuration files of a BERT model folder: "config.json" (`Config`) and
// "tokenizer_config.json" (`TokenizerConfig`).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace draventa::models::bert {

// The system's own settings, under the key "Draventa".
struct DraventaConfig {
  bool Training = false;            // "training"; the converter sets it before storing
  std::string TokensStoreName;      // "tokens_store_name"
  std::string PositionsStoreName;   // "positions_store_name"
  std::string TokenTypesStoreName;  // "token_types_store_name"

  template <class A>
  void Fields(A& a) {
    a("Training", Training);
    a("TokensStoreName", TokensStoreName);
    a("PositionsStoreName", PositionsStoreName);
    a("TokenTypesStoreName", TokenTypesStoreName);
  }
};

// A model folder's "config.json". Keys that the file lacks leave their field at its zero value;
// unknown keys are ignored. The comment of each field names its key.
struct Config {
  // "architectures": the head that the converter builds (first entry). Absent when the file has
  // no such key (or holds null there); present and empty for "[]".
  std::optional<std::vector<std::string>> Architectures;
  double AttentionProbsDropoutProb = 0;  // "attention_probs_dropout_prob"
  bool GradientCheckpointing = false;    // "gradient_checkpointing"
  std::string HiddenAct;                 // "hidden_act"
  double HiddenDropoutProb = 0;          // "hidden_dropout_prob"
  int HiddenSize = 0;                    // "hidden_size"
  int EmbeddingsSize = 0;                // "embeddings_size"
  double InitializerRange = 0;           // "initializer_range"
  int IntermediateSize = 0;              // "intermediate_size"
  double LayerNormEps = 0;               // "layer_norm_eps" (stored only: every norm uses 1e-5)
  int MaxPositionEmbeddings = 0;         // "max_position_embeddings"
  std::string ModelType;                 // "model_type"
  int NumAttentionHeads = 0;             // "num_attention_heads"
  int NumHiddenLayers = 0;               // "num_hidden_layers"
  int PadTokenId = 0;                    // "pad_token_id"
  std::string PositionEmbeddingType;     // "position_embedding_type"
  std::string TransformersVersion;       // "transformers_version"
  int TypeVocabSize = 0;                 // "type_vocab_size"
  bool UseCache = false;                 // "use_cache"
  int VocabSize = 0;                     // "vocab_size"
  std::map<std::string, std::string> ID2Label;  // "id2label"
  DraventaConfig Draventa;                      // "Draventa"

  template <class A>
  void Fields(A& a) {
    a("Architectures", Architectures);
    a("AttentionProbsDropoutProb", AttentionProbsDropoutProb);
    a("GradientCheckpointing", GradientCheckpointing);
    a("HiddenAct", HiddenAct);
    a("HiddenDropoutProb", HiddenDropoutProb);
    a("HiddenSize", HiddenSize);
    a("EmbeddingsSize", EmbeddingsSize);
    a("InitializerRange", InitializerRange);
    a("IntermediateSize", IntermediateSize);
    a("LayerNormEps", LayerNormEps);
    a("MaxPositionEmbeddings", MaxPositionEmbeddings);
    a("ModelType", ModelType);
    a("NumAttentionHeads", NumAttentionHeads);
    a("NumHiddenLayers", NumHiddenLayers);
    a("PadTokenId", PadTokenId);
    a("PositionEmbeddingType", PositionEmbeddingType);
    a("TransformersVersion", TransformersVersion);
    a("TypeVocabSize", TypeVocabSize);
    a("UseCache", UseCache);
    a("VocabSize", VocabSize);
    a("ID2Label", ID2Label);
    a("Draventa", Draventa);
  }
};

// A model folder's "tokenizer_config.json". Only DoLowerCase is used (by the tasks).
struct TokenizerConfig {
  bool DoLowerCase = false;           // "do_lower_case"
  std::string UnkToken;               // "unk_token"
  std::string SepToken;               // "sep_token"
  std::string PadToken;               // "pad_token"
  std::string ClsToken;               // "cls_token"
  std::string MaskToken;              // "mask_token"
  bool TokenizeChineseChars = false;  // "tokenize_chinese_chars"
  nlohmann::json StripAccents;        // "strip_accents": any JSON value (null when absent)
  std::int64_t ModelMaxLength = 0;  // "model_max_length": a whole number in the signed 64-bit range
};

// Reads the first JSON value of the file at `path` into a fresh T (Config or TokenizerConfig).
// Object keys match a field's key exactly or, failing that, without regard to letter case; keys
// without a field are ignored; a value of the wrong kind (or an integer out of the field's range)
// fails the read. An open failure is returned as the open error; no defaults are applied.
template <class T>
common::Result<T> ConfigFromFile(const std::string& path);

// The same decoding from JSON text (the first value in it; what follows is not examined; nesting
// deeper than 512 levels fails, see models::ParseConfigJSON).
template <class T>
common::Result<T> ConfigFromJSON(std::string_view text);

}  // namespace draventa::models::bert
