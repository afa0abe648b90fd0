/*
 * Checks the settings that a BART-family configuration stores against the sizes of a model, for
 * the head that the record holds. SizesOf gives those sizes from a Config, at a chosen value
 * width, or from a Model already read. CheckSettings runs CheckConfig first and then the head's
 * own checks, CheckGeneration or CheckClassification, returning the first failure. StepBytes
 * estimates a generation step's memory and is one of CheckGeneration's checks. The unnamed helpers
 * test an id against the rows of the token table and put keys in the quoted form that the messages
 * use.
 */
#include "draventa/pkg/models/bart/settings.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/strings.h"
#include "mirel/nn/activation/activation.h"

namespace draventa::models::bart {
namespace {

// 1 << 30 bytes, so that the messages can give StepBytes and kMaxStepBytes in GiB; kMaxStepBytes /
// kGiB prints as 4.
constexpr double kGiB = 1 << 30;

// An id that the model is fed or that a call looks for among its outputs, named as messages name
// it: a quoted key of "config.json" or what the id stands for.
common::Status CheckID(const std::string& name, int id, int rows) {
  // Valid ids run from 0 to rows - 1, so with 0 rows every id fails; id 50265 over a table of
  // 50265 rows fails, and 50264 passes.
  if (id < 0 || id >= rows) {
    return common::Error(common::Sprintf("bart: %s %d is outside the token table of %d ids",
                                         name.c_str(), id, rows));
  }
  return common::OkStatus();
}

std::string Key(const char* key) { return common::Quote(key); }

// The checks run in order and return the first failure. The two bounds on num_beams and max_length
// come before StepBytes and the rule costs, so those sums are only reached with both values in
// range.
common::Status CheckGeneration(const Config& c, const ModelSizes& m, bool feeds_bos) {
  RETURN_IF_ERROR(CheckID(Key("decoder_start_token_id"), c.DecoderStartTokenID, m.TokenRows));
  if (feeds_bos) RETURN_IF_ERROR(CheckID(Key("bos_token_id"), c.BosTokenID, m.TokenRows));
  // The first step can fill no more beams than there are ids.
  if (c.NumBeams < 1 || c.NumBeams > m.TokenRows) {
    return common::Error(
        common::Sprintf("bart: \"num_beams\" %d is not between 1 and the %d ids of the token table",
                        c.NumBeams, m.TokenRows));
  }
  // Every input and every decoding position must have a row in the position tables.
  if (c.MaxLength < 1 || c.MaxLength > m.Positions) {
    return common::Error(
        common::Sprintf("bart: \"max_length\" %d is not between 1 and the model's %d positions",
                        c.MaxLength, m.Positions));
  }
  // Example with num_beams 4, 50265 ids, max_length 1024, 12 layers of width 1024 and 4-byte
  // values: scores 8·3·4·50265 = 4,825,440, candidates 16·2·16 = 512, caches 4·4·4·1024·12·1024 =
  // 805,306,368, about 0.75 GiB in all, under the 4 GiB bound.
  if (const double bytes = StepBytes(c, m); bytes > kMaxStepBytes) {
    return common::Error(common::Sprintf(
        "bart: \"num_beams\" %d over a token table of %d ids, with \"max_length\" %d and %d "
        "decoder layers of %d values: a generation step would hold about %.1f GiB, more than the "
        "%.0f GiB allowed",
        c.NumBeams, m.TokenRows, c.MaxLength, m.DecoderLayers, m.Width, bytes / kGiB,
        kMaxStepBytes / kGiB));
  }
  // The rule costs are computed in double, so products of large settings cannot overflow int.
  const double beams = c.NumBeams;
  if (c.NoRepeatNGramSize > 0) {
    // A sequence of length L has at most L n-grams of n ids; none are looked at while n > L + 1.
    const double n = std::min(c.NoRepeatNGramSize, c.MaxLength);
    if (const double ids = beams * c.MaxLength * n; ids > kMaxRuleIDsPerStep) {
      return common::Error(common::Sprintf(
          "bart: \"no_repeat_ngram_size\" %d with \"max_length\" %d and \"num_beams\" %d: a "
          "generation step would look at up to %.0f ids for repeated n-grams, more than the %.0f "
          "allowed",
          c.NoRepeatNGramSize, c.MaxLength, c.NumBeams, ids, kMaxRuleIDsPerStep));
    }
  }
  if (!c.BadWordsIDs.empty()) {
    double ids = 0;
    // Each word counts its ids plus one; [[5, 6], [7]] counts 3 + 2 = 5.
    for (const std::vector<int>& word : c.BadWordsIDs) ids += static_cast<double>(word.size()) + 1;
    const double words = static_cast<double>(c.BadWordsIDs.size());
    // The message gives ids - words as the ids alone, because ids holds one extra per word.
    if (ids > kMaxBadWordsIDs) {
      return common::Error(common::Sprintf(
          "bart: \"bad_words_ids\" counts %.0f (its %.0f words and their %.0f ids), more than "
          "the %.0f allowed",
          ids, words, ids - words, kMaxBadWordsIDs));
    }
    if (beams * ids > kMaxRuleIDsPerStep) {
      return common::Error(common::Sprintf(
          "bart: \"bad_words_ids\", counting %.0f (its words and their ids), with \"num_beams\" "
          "%d: a generation step would look at %.0f ids for bad words, more than the %.0f allowed",
          ids, c.NumBeams, beams * ids, kMaxRuleIDsPerStep));
    }
  }
  return common::OkStatus();
}

common::Status CheckClassification(const Config& c, const ModelSizes& m) {
  // Zero-shot classification frames the premise and every hypothesis with these.
  for (int framing : {0, 2}) RETURN_IF_ERROR(CheckID("the framing id", framing, m.TokenRows));
  for (const char* label : {"entailment", "contradiction"}) {
    const auto it = c.Label2ID.find(label);
    // A label that label2id lacks is skipped here.
    if (it == c.Label2ID.end()) continue;
    if (it->second < 0 || it->second >= m.ClassifierOutputs) {
      return common::Error(common::Sprintf(
          "bart: \"label2id\" gives \"%s\" the id %d, outside the classifier's %d outputs", label,
          it->second, m.ClassifierOutputs));
    }
  }
  return common::OkStatus();
}

}  // namespace

// Every size is copied from the configuration as it stands; ValueBytes comes from the caller.
ModelSizes SizesOf(const Config& c, int value_bytes) {
  ModelSizes m;
  m.TokenRows = c.VocabSize;
  m.Width = c.DModel;
  m.DecoderLayers = c.DecoderLayers;
  m.Positions = c.MaxPositionEmbeddings;
  m.ClassifierOutputs = c.NumLabels;
  m.ValueBytes = value_bytes;
  return m;
}

ModelSizes SizesOf(const Model& model) {
  ModelSizes m;
  m.TokenRows = model.Embeddings->Size;
  m.Width = model.Config.DModel;
  m.DecoderLayers = static_cast<int>(model.Decoder->Layers.size());
  // Starts at the int maximum so that the first table's size replaces it.
  m.Positions = std::numeric_limits<int>::max();
  for (const Embeddings* e : {model.Encoder->Embeddings.get(), model.Decoder->Embeddings.get()}) {
    const PositionalEncoder& p = *e->PositionalEncoder;
    // The smaller of the encoder's and decoder's usable rows. A table of 1026 rows with offset 2
    // gives 1024 positions.
    m.Positions = std::min(m.Positions, p.Embeddings->Size - p.Config.Offset);
  }
  const auto& rows = model.Embeddings->Weights;
  // The width of one value comes from the first row of the token table. An empty table or a null
  // first row leaves the default of 4. ClassifierOutputs stays 0.
  if (!rows.empty() && rows[0] != nullptr) m.ValueBytes = rows[0]->Data().BitSize() / 8;
  return m;
}

double StepBytes(const Config& c, const ModelSizes& m) {
  // Negative counts are clamped to 0, so no term of the sum goes negative; with num_beams 0 the
  // result is 0.
  const double beams = std::max(c.NumBeams, 0);
  const double scores = 8.0 * 3 * beams * std::max(m.TokenRows, 0);
  const double candidates = 16.0 * 2 * beams * beams;
  const double caches = static_cast<double>(m.ValueBytes) * 4 * beams * std::max(c.MaxLength, 0) *
                        std::max(m.DecoderLayers, 0) * std::max(m.Width, 0);
  return scores + candidates + caches;
}

common::Status CheckConfig(const Config& c) {
  // Every size here may be 0 but not negative; the first negative one is the error.
  const std::pair<const char*, int> sizes[] = {
      {"d_model", c.DModel},
      {"vocab_size", c.VocabSize},
      {"encoder_layers", c.EncoderLayers},
      {"decoder_layers", c.DecoderLayers},
      {"encoder_ffn_dim", c.EncoderFFNDim},
      {"decoder_ffn_dim", c.DecoderFFNDim},
      {"max_position_embeddings", c.MaxPositionEmbeddings},
      {"positional_encoder_offset", c.Draventa.PositionalEncoderOffset},
      {"_num_labels", c.NumLabels},
  };
  for (const auto& [key, value] : sizes) {
    if (value < 0) return common::Error(common::Sprintf("bart: invalid \"%s\" %d", key, value));
  }
  // A position table holds the positions and the offset's rows before them.
  if (c.MaxPositionEmbeddings >
      std::numeric_limits<int>::max() - c.Draventa.PositionalEncoderOffset) {
    return common::Error(
        common::Sprintf("bart: \"max_position_embeddings\" %d and the position offset %d exceed "
                        "the rows of a table",
                        c.MaxPositionEmbeddings, c.Draventa.PositionalEncoderOffset));
  }
  const std::pair<const char*, int> heads[] = {
      {"encoder_attention_heads", c.EncoderAttentionHeads},
      {"decoder_attention_heads", c.DecoderAttentionHeads},
  };
  // The head count is checked for at least 1 before the modulo, so the modulo never divides by
  // zero. A d_model of 0 passes the multiple test, since 0 % h is 0.
  for (const auto& [key, value] : heads) {
    if (value < 1) {
      return common::Error(
          common::Sprintf("bart: invalid \"%s\" %d; at least 1 needed", key, value));
    }
    if (c.DModel % value != 0) {
      return common::Error(common::Sprintf("bart: \"d_model\" %d is not a multiple of \"%s\" %d",
                                           c.DModel, key, value));
    }
  }
  // The activation name has to parse; its parse error is returned as it is.
  auto act = mirel::nn::activation::ParseActivation(c.ActivationFunction);
  if (!act.ok()) return act.error();
  // The masks of the generation head, which is built whatever the record written.
  RETURN_IF_ERROR(CheckID(Key("pad_token_id"), c.PadTokenID, c.VocabSize));
  return CheckID(Key("eos_token_id"), c.EosTokenID, c.VocabSize);
}

// CheckConfig runs for every head; kBase needs nothing beyond it.
common::Status CheckSettings(const Config& c, const ModelSizes& m, Head head, bool feeds_bos) {
  RETURN_IF_ERROR(CheckConfig(c));
  switch (head) {
    case Head::kBase:
      return common::OkStatus();
    case Head::kGeneration:
      return CheckGeneration(c, m, feeds_bos);
    case Head::kClassification:
      return CheckClassification(c, m);
  }
  // Reached only for a Head value outside the three enumerators, which passes.
  return common::OkStatus();
}

}  // namespace draventa::models::bart
