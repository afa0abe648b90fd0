// Beam search over a caller-supplied prediction function, the rules that forbid tokens at a step
// (minimum length, bad words, repeated n-grams), the two ways of choosing candidates (the best
// ones, or random draws) and the score processors (temperature, top-k, top-p). Sequences are
// lists of token ids; scores are vectors of one value per vocabulary id.
#pragma once

#include <functional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mirel/mat/matrix.h"

namespace draventa::generationutils {

using mirel::mat::MatrixPtr;

// The settings of one decoding, copied from a model configuration.
struct BeamSearchSettings {
  int NumBeams = 0;             // beams kept per step; capacity of the finished hypotheses
  int MinLength = 0;            // the end token is forbidden while sequences are shorter
  int MaxLength = 0;            // the decoder stops when the step number reaches it
  bool IsEncoderDecoder = false;
  int BosTokenID = 0;
  int EosTokenID = 0;           // negative: no end token
  int PadTokenID = 0;
  int VocabSize = 0;
  int DecoderStartTokenID = 0;  // first token of every sequence
  double LengthPenalty = 0;     // exponent of the length normalisation
  bool EarlyStopping = false;   // stop once NumBeams hypotheses are finished
  std::vector<std::vector<int>> BadWordsIDs;
  int NoRepeatNGramSize = 0;    // 0 or less: off
};

struct ScoredToken {
  int BeamIndex = 0;
  int TokenIndex = 0;
  double Score = 0;
  bool operator==(const ScoredToken&) const = default;
};

// Given the current sequences and, for each, the index of the beam it came from at the previous
// step, returns one score vector per sequence (log-probabilities), in the same order. The decoder
// changes the returned matrices in place. An error ends the decoding with that error.
using PredictFunc = std::function<common::Result<std::vector<MatrixPtr>>(
    const std::vector<std::vector<int>>& sequences, const std::vector<int>& last_beam_indices)>;

// Chooses up to n candidates from the per-sequence score vectors, best first.
using SelectNextFunc =
    std::function<std::vector<ScoredToken>(const std::vector<MatrixPtr>& scores, int n)>;

// A function from next-token scores to next-token scores. It keeps no mutable state: the decoding
// step calls it from several tasks at once.
using ScoreProcessor = std::function<MatrixPtr(const MatrixPtr&)>;

struct DecodeResult {
  std::vector<std::vector<int>> Sequences;  // best first
  std::vector<double> Scores;
};

class BeamSearchDecoder {
 public:
  BeamSearchSettings Config;
  PredictFunc Predict;
  SelectNextFunc SelectNext;

  // Grows sequences from DecoderStartTokenID until the hypotheses are done, the step MaxLength is
  // reached, or the context is done (looked at after each whole step). Returns the finished
  // sequences and their length-normalised scores, best first; a sequence shorter than MaxLength
  // ends with EosTokenID. A sequence whose score is negative infinity is no result and is left
  // out, so there may be fewer than NumBeams of them, or none. Errors: NumBeams below 1, a
  // prediction error, a prediction of the wrong count or size, a prediction holding NaN or +inf
  // or whose scores overflow when added to their beam's score, and a step whose selection is
  // empty.
  common::Result<DecodeResult> Decode(const common::context::Context& ctx) const;
};

// The n best candidates over all sequences (scores compared as 64-bit values; among equal scores
// the earlier sequence and token come first). Empty for no matrices or n < 1.
std::vector<ScoredToken> SelectNextTopK(const std::vector<MatrixPtr>& scores, int n);

// n distinct random tokens per sequence, drawn from the softmax of its scores with the
// process-wide generator, all sorted by score (best first, stable). A sequence with at most n
// tokens of non-zero probability gives all of those, without drawing.
std::vector<ScoredToken> SelectNextMultinomial(const std::vector<MatrixPtr>& scores, int n);

// Applies the processors in list order, each to the previous one's result.
ScoreProcessor ProcessScores(std::vector<ScoreProcessor> processors);

// Divides every score by t (a new matrix); t exactly 1 returns the input itself. t 0 keeps the
// greatest scores and sets every other to negative infinity (the limit of a vanishing
// temperature). Scores that are not finite stay as they are; a finite score whose quotient
// overflows the matrix's width becomes NaN, which the decoder refuses (see Decode). A NaN,
// negative or infinite t, and a t whose reciprocal overflows, is the error
// "generationutils: invalid temperature %g".
common::Result<ScoreProcessor> TemperatureProcessor(double t);

// Replaces every score below the k-th greatest (k below 1 counts as 1, above the count as the
// count) by `filter`; ties with the k-th all stay. A matrix without values gives a copy.
ScoreProcessor TopKProcessor(int k, double filter);

// Keeps the smallest run of best scores whose softmax mass exceeds p (the token that crosses p
// included, and at least min_keep + 1 tokens when min_keep > 1, at least one always; a min_keep
// above the count keeps all) and sets the rest to `filter`. The result is a new n x 1 matrix of
// 64-bit values. A NaN p is the error "generationutils: invalid top-p %g".
common::Result<ScoreProcessor> TopPProcessor(double p, double filter, int min_keep);

}  // namespace draventa::generationutils
