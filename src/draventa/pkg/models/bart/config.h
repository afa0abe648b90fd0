// The configuration of the BART encoder-decoder family (BART, Marian and Pegasus checkpoints):
// the keys of a model folder's "config.json" and the system's own settings under "Draventa".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace draventa::models::bart {

// The system's own settings, under the key "Draventa".
struct DraventaConfig {
  bool Training = false;                           // "training"
  int PositionalEncoderOffset = 0;                 // "positional_encoder_offset"
  std::string SharedEmbeddingsStoreName;           // "shared_embeddings_store_name"
  std::string DecoderPositionalEncodingStoreName;  // "decoder_positional_encoding_store_name"
  std::string EncoderPositionalEncodingStoreName;  // "encoder_positional_encoding_store_name"

  template <class A>
  void Fields(A& a) {
    a("Training", Training);
    a("PositionalEncoderOffset", PositionalEncoderOffset);
    a("SharedEmbeddingsStoreName", SharedEmbeddingsStoreName);
    a("DecoderPositionalEncodingStoreName", DecoderPositionalEncodingStoreName);
    a("EncoderPositionalEncodingStoreName", EncoderPositionalEncodingStoreName);
  }
};

// A model folder's "config.json". The comment of each field names its key.
struct Config {
  int NumLabels = 0;                        // "_num_labels"
  double ActivationDropout = 0;             // "activation_dropout"
  std::string ActivationFunction;           // "activation_function"
  bool BiasLogits = false;                  // "add_bias_logits"
  bool FinalLayerNorm = false;              // "add_final_layer_norm"
  // "architectures": absent when the file has no such key (or null there); present and empty
  // for "[]".
  std::optional<std::vector<std::string>> Architecture;
  double AttentionDropout = 0;              // "attention_dropout"
  int BosTokenID = 0;                       // "bos_token_id"
  double ClassifierDropout = 0;             // "classif_dropout"
  int DModel = 0;                           // "d_model"
  int DecoderAttentionHeads = 0;            // "decoder_attention_heads"
  int DecoderFFNDim = 0;                    // "decoder_ffn_dim"
  double DecoderLayerDrop = 0;              // "decoder_layerdrop"
  int DecoderLayers = 0;                    // "decoder_layers"
  int DecoderStartTokenID = 0;              // "decoder_start_token_id"
  double Dropout = 0;                       // "dropout"
  int EncoderAttentionHeads = 0;            // "encoder_attention_heads"
  int EncoderFFNDim = 0;                    // "encoder_ffn_dim"
  double EncoderLayerDrop = 0;              // "encoder_layerdrop"
  int EncoderLayers = 0;                    // "encoder_layers"
  int EosTokenID = 0;                       // "eos_token_id"
  std::string FineTuningTask;               // "finetuning_task"
  bool ForceBosTokenToBeGenerated = false;  // "force_bos_token_to_be_generated"
  std::map<std::string, std::string> ID2Label;  // "id2label"
  double InitStd = 0;                       // "init_std"
  bool IsEncoderDecoder = false;            // "is_encoder_decoder"
  std::map<std::string, int> Label2ID;      // "label2id"
  double LengthPenalty = 0;                 // "length_penalty"
  int MaxPositionEmbeddings = 0;            // "max_position_embeddings"
  std::string ModelType;                    // "model_type"
  bool NormalizeBefore = false;             // "normalize_before": pre-norm blocks
  bool NormalizeEmbedding = false;          // "normalize_embedding"
  int NumHiddenLayers = 0;                  // "num_hidden_layers"
  bool OutputPast = false;                  // "output_past"
  int PadTokenID = 0;                       // "pad_token_id"
  bool ScaleEmbedding = false;              // "scale_embedding"
  bool StaticPositionEmbeddings = false;    // "static_position_embeddings"
  double TotalFlos = 0;                     // "total_flos"
  int VocabSize = 0;                        // "vocab_size"
  int NumBeams = 0;                         // "num_beams"
  int MaxLength = 0;                        // "max_length"
  int MinLength = 0;                        // "min_length"
  std::vector<std::vector<int>> BadWordsIDs;  // "bad_words_ids"
  bool EarlyStopping = false;               // "early_stopping"
  int NoRepeatNGramSize = 0;                // "no_repeat_ngram_size"
  std::map<int, std::string> ExtraSpecialTokens;  // "extra_special_tokens"
  DraventaConfig Draventa;                  // "Draventa"

  // The value under the exact key "entailment" of Label2ID, or -1 and the error
  // "bart: `entailment` label not found".
  common::Result<int> EntailmentID() const;
  // The same for "contradiction".
  common::Result<int> ContradictionID() const;

  template <class A>
  void Fields(A& a) {
    a("NumLabels", NumLabels);
    a("ActivationDropout", ActivationDropout);
    a("ActivationFunction", ActivationFunction);
    a("BiasLogits", BiasLogits);
    a("FinalLayerNorm", FinalLayerNorm);
    a("Architecture", Architecture);
    a("AttentionDropout", AttentionDropout);
    a("BosTokenID", BosTokenID);
    a("ClassifierDropout", ClassifierDropout);
    a("DModel", DModel);
    a("DecoderAttentionHeads", DecoderAttentionHeads);
    a("DecoderFFNDim", DecoderFFNDim);
    a("DecoderLayerDrop", DecoderLayerDrop);
    a("DecoderLayers", DecoderLayers);
    a("DecoderStartTokenID", DecoderStartTokenID);
    a("Dropout", Dropout);
    a("EncoderAttentionHeads", EncoderAttentionHeads);
    a("EncoderFFNDim", EncoderFFNDim);
    a("EncoderLayerDrop", EncoderLayerDrop);
    a("EncoderLayers", EncoderLayers);
    a("EosTokenID", EosTokenID);
    a("FineTuningTask", FineTuningTask);
    a("ForceBosTokenToBeGenerated", ForceBosTokenToBeGenerated);
    a("ID2Label", ID2Label);
    a("InitStd", InitStd);
    a("IsEncoderDecoder", IsEncoderDecoder);
    a("Label2ID", Label2ID);
    a("LengthPenalty", LengthPenalty);
    a("MaxPositionEmbeddings", MaxPositionEmbeddings);
    a("ModelType", ModelType);
    a("NormalizeBefore", NormalizeBefore);
    a("NormalizeEmbedding", NormalizeEmbedding);
    a("NumHiddenLayers", NumHiddenLayers);
    a("OutputPast", OutputPast);
    a("PadTokenID", PadTokenID);
    a("ScaleEmbedding", ScaleEmbedding);
    a("StaticPositionEmbeddings", StaticPositionEmbeddings);
    a("TotalFlos", TotalFlos);
    a("VocabSize", VocabSize);
    a("NumBeams", NumBeams);
    a("MaxLength", MaxLength);
    a("MinLength", MinLength);
    a("BadWordsIDs", BadWordsIDs);
    a("EarlyStopping", EarlyStopping);
    a("NoRepeatNGramSize", NoRepeatNGramSize);
    a("ExtraSpecialTokens", ExtraSpecialTokens);
    a("Draventa", Draventa);
  }
};

// Decodes the first JSON value of the text into a Config. Object keys match a field's key exactly
// or, failing that, without regard to letter case; unknown keys are ignored; null leaves a field
// as it is; a value of the wrong kind fails, and so does nesting deeper than 512 levels
// (models::ParseConfigJSON). Then the defaults apply:
//   - each of the structure keys "normalize_before", "normalize_embedding",
//     "add_final_layer_norm", "static_position_embeddings" and "scale_embedding" that the file
//     lacks takes the value that "model_type" implies: "bart" post-norm, embedding norm, learned
//     positions, no scaling; "marian" post-norm, no embedding norm, sinusoids, scaled
//     embeddings; "pegasus" pre-norm, final layer norms, no embedding norm, sinusoids, scaled
//     embeddings; any other type: embedding norm on, the rest off;
//   - a "max_length" of 0 becomes "max_position_embeddings", a "num_beams" of 0 becomes 4.
common::Result<Config> ConfigFromJSON(std::string_view text);

// ConfigFromJSON of the file's content; an open or read failure is returned unchanged, and a
// decoding failure behind the quoted path: "\"<path>\": <cause>".
common::Result<Config> ConfigFromFile(const std::string& path);

}  // namespace draventa::models::bart
