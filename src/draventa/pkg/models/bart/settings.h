// The checks of the settings that a BART-family configuration stores, in one place for the two
// sides that rely on them: the converter runs them before it writes a model file (so that it
// writes none that no load accepts) and the task loaders after they read one (a model file may be
// damaged or made by hand). Each side names its own file in the error: "config.json" or the model
// file.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/models/bart/config.h"

namespace draventa::models::bart {

// The record that a model file holds, and so the task that reads it: the bare model (no task), the
// conditional-generation head (text generation) or the sequence-classification head (zero-shot
// classification).
enum class Head { kBase, kGeneration, kClassification };

// The sizes of a model that its stored settings are checked against: at conversion those that the
// configuration gives (SizesOf a Config), at load those of the parts read from the model file
// (SizesOf a Model).
struct ModelSizes {
  int TokenRows = 0;  // ids of the token table
  int Width = 0;      // values of a state ("d_model")
  int DecoderLayers = 0;
  int Positions = 0;          // positions of the shorter position table
  int ClassifierOutputs = 0;  // the classification head's outputs
  int ValueBytes = 4;         // bytes of one value of the model: 4 or 8
};

// The sizes that the configuration gives a model of `value_bytes` bytes a value.
ModelSizes SizesOf(const Config& c, int value_bytes);
// The sizes of a complete model read from a model file (its token table, its decoder, its position
// tables and their element width; no classifier outputs).
ModelSizes SizesOf(const Model& m);

// What one generation step may hold for what the stored settings size, in bytes (StepBytes).
inline constexpr double kMaxStepBytes = 4.0 * (1 << 30);
// The ids that the rules forbidding tokens (repeated n-grams, bad words) may look at in one step.
inline constexpr double kMaxRuleIDsPerStep = 1 << 22;
// The ids that "bad_words_ids" may hold, each word counting one more: the list is stored with every
// copy of the configuration in the model file.
inline constexpr double kMaxBadWordsIDs = 1 << 16;

// The bytes that one generation step holds for what the stored settings size, at most: the scores
// of every beam for every id of the token table (the logits, the log-probabilities and the
// processed scores, counted at 8 bytes each: the top-p processor gives 64-bit values), the
// candidates of a step (two per beam and beam when they are drawn, of 16 bytes each) and the
// caches (the keys and values of every decoder layer for every position up to "max_length", the
// step's and the previous step's, at the model's element width):
//   8·3·num_beams·ids + 16·2·num_beams² + ValueBytes·4·num_beams·max_length·layers·width.
double StepBytes(const Config& c, const ModelSizes& m);

// The checks, in order (the first that fails is the error; every message starts with "bart: "):
//   - what the constructors need (CheckConfig);
//   - for the generation head: "decoder_start_token_id" (and "bos_token_id" when `feeds_bos`: the
//     byte-pair tokenizer opens every input with it; a converter cannot know the tokenizer and
//     checks it) names a row of the token table ("bart: \"<key>\" <id> is outside the token table
//     of <rows> ids"); "num_beams" lies between 1 and the number of ids, and "max_length" between 1
//     and the positions; a generation step holds no more than kMaxStepBytes (StepBytes); the rule
//     against repeated n-grams looks at no more than kMaxRuleIDsPerStep ids a step
//     (num_beams·max_length·min("no_repeat_ngram_size", max_length)), and the bad-words rule
//     neither ("bad_words_ids" holds at most kMaxBadWordsIDs ids, each word counting one more,
//     and num_beams times them are at most kMaxRuleIDsPerStep). "min_length" costs one write per
//     beam and step and needs no bound;
//   - for the classification head: the framing ids 0 and 2 of zero-shot classification name rows
//     of the token table, and the ids that "label2id" gives "entailment" and "contradiction",
//     where it gives them, name outputs of the classifier. A label that it lacks is no fault of
//     the configuration (the model is a classifier of other labels): the zero-shot task refuses
//     such a model when it loads it.
common::Status CheckSettings(const Config& c, const ModelSizes& m, Head head, bool feeds_bos);

}  // namespace draventa::models::bart
