/*
 * Runs beam search over two callbacks: each step Predict scores the next token of every live
 * sequence. The scores are adjusted (minimum length, bad words, repeated n-grams), range-checked
 * and raised by each beam's running score, and SelectNext ranks candidates across all beams. End
 * tokens among the top NumBeams ranks move their parent sequence into Hypotheses, a best-first
 * list of length-normalized scores capped at NumBeams, and the other candidates become the next
 * beams. The search stops when Hypotheses can no longer improve, when no beam is left, at
 * MaxLength, or when the context is done; running beams then join the hypotheses.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/jsonlog.h"
#include "common/strings.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "mirel/mat/float/float.h"

namespace draventa::generationutils {
namespace {

namespace float_ = mirel::mat::float_;

const float_::Float kNegInf(-std::numeric_limits<double>::infinity());

// The finished hypotheses, best first, at most num_beams of them.
class Hypotheses {
 public:
  explicit Hypotheses(const BeamSearchSettings& s)
      : num_beams_(static_cast<std::size_t>(s.NumBeams)),
        early_stopping_(s.EarlyStopping),
        length_penalty_(s.LengthPenalty) {}

  // A score of negative infinity (a sequence that took a forbidden or filtered-out token) is no
  // result and is left out.
  void Insert(const std::vector<int>& sequence, double score) {
    // The negated comparison drops a NaN score as well.
    if (!(score > -std::numeric_limits<double>::infinity())) return;
    if (items_.size() >= num_beams_) {
      // When full, only a strictly higher score displaces the worst (last) entry; the stable sort
      // keeps equal scores in insertion order.
      if (!(score > items_.back().second)) return;
      items_.pop_back();
    }
    items_.emplace_back(sequence, score);
    std::stable_sort(items_.begin(), items_.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }

  bool IsDone(int step, double best) const {
    if (items_.size() < num_beams_) return false;
    if (early_stopping_) return true;
    // Without early stopping, the list is final once its worst entry is at least the best running
    // score normalized at this step: with penalty 1, step 4 and best -8, the search ends when the
    // worst kept score is -2 or better.
    return items_.back().second >= best / std::pow(static_cast<double>(step), length_penalty_);
  }

  const std::vector<std::pair<std::vector<int>, double>>& items() const { return items_; }

 private:
  std::size_t num_beams_;
  bool early_stopping_;
  double length_penalty_;
  std::vector<std::pair<std::vector<int>, double>> items_;
};

double Normalized(double score, std::size_t length, double penalty) {
  // A penalty of 0 leaves the score unchanged; with penalty 1, a score of -6 over 3 tokens gives
  // -2.
  return score / std::pow(static_cast<double>(length), penalty);
}

// Writes negative infinity at token t of m; ids outside the vector forbid nothing.
void Forbid(const MatrixPtr& m, int t) {
  if (t >= 0 && t < m->Size()) m->SetScalar(kNegInf, mirel::mat::Indices{t});
}

void ProcessMinLengthScores(const BeamSearchSettings& s,
                            const std::vector<std::vector<int>>& sequences,
                            const std::vector<MatrixPtr>& scores) {
  // Each sequence starts with one token and gains exactly one per step, so the first one's length
  // holds for all; MinLength 3 forbids the end token while sequences hold 1 or 2 tokens.
  if (static_cast<int>(sequences[0].size()) >= s.MinLength) return;
  for (const MatrixPtr& m : scores) Forbid(m, s.EosTokenID);
}

bool EndsWith(const std::vector<int>& seq, const std::vector<int>& word, std::size_t prefix_len) {
  if (seq.size() < prefix_len) return false;
  return std::equal(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(prefix_len),
                    seq.end() - static_cast<std::ptrdiff_t>(prefix_len));
}

void ProcessBadWordsScores(const BeamSearchSettings& s,
                           const std::vector<std::vector<int>>& sequences,
                           const std::vector<MatrixPtr>& scores) {
  std::vector<const std::vector<int>*> words;
  for (const auto& w : s.BadWordsIDs) {
    if (w.empty()) continue;  // forbids nothing
    // A bad word that is only the end token is skipped, so it cannot keep sequences from ending.
    if (w.size() == 1 && w[0] == s.EosTokenID) continue;
    words.push_back(&w);
  }
  for (std::size_t k = 0; k < sequences.size(); ++k) {
    for (const auto* w : words) {
      // A one-token word is always forbidden; a longer word forbids its last token only when the
      // sequence ends with the rest: word {5, 7} forbids 7 right after a 5.
      if (w->size() == 1 || EndsWith(sequences[k], *w, w->size() - 1)) Forbid(scores[k], w->back());
    }
  }
}

void ProcessNoRepeatNGramScores(const BeamSearchSettings& s,
                                const std::vector<std::vector<int>>& sequences,
                                const std::vector<MatrixPtr>& scores) {
  const std::size_t n = static_cast<std::size_t>(s.NoRepeatNGramSize);
  // No n-gram can be completed by the next token yet.
  if (sequences[0].size() + 1 < n) return;
  for (std::size_t k = 0; k < sequences.size(); ++k) {
    const std::vector<int>& seq = sequences[k];
    if (seq.size() < n - 1) continue;
    std::map<std::vector<int>, std::vector<int>> ngrams;
    // Maps each (n-1)-token prefix in the sequence to the tokens that followed it, then forbids
    // the followers of the last n-1 tokens: with n 2 and sequence 1 4 2 4, the key {4} maps to 2,
    // so 2 is forbidden.
    for (std::size_t i = 0; i + n <= seq.size(); ++i) {
      ngrams[std::vector<int>(seq.begin() + static_cast<std::ptrdiff_t>(i),
                              seq.begin() + static_cast<std::ptrdiff_t>(i + n - 1))]
          .push_back(seq[i + n - 1]);
    }
    auto it = ngrams.find(std::vector<int>(seq.end() - static_cast<std::ptrdiff_t>(n - 1), seq.end()));
    if (it == ngrams.end()) continue;
    for (int t : it->second) Forbid(scores[k], t);
  }
}

void AdjustPrediction(const BeamSearchSettings& s, const std::vector<std::vector<int>>& sequences,
                      const std::vector<MatrixPtr>& scores) {
  // A negative MinLength or EosTokenID turns the minimum-length rule off.
  if (s.MinLength >= 0 && s.EosTokenID >= 0) ProcessMinLengthScores(s, sequences, scores);
  if (!s.BadWordsIDs.empty()) ProcessBadWordsScores(s, sequences, scores);
  if (s.NoRepeatNGramSize > 0) ProcessNoRepeatNGramScores(s, sequences, scores);
}

// Whether the scores of one sequence stay in range once its beam score is added: no score is NaN
// or +inf (no log-probability is; the temperature processor writes NaN for a score that it
// cannot scale), and no finite score plus a finite beam score overflows the values' width. A
// beam score or a score of -inf is in range: that sequence or token is out of the race.
template <float_::Width E>
bool InRange(const MatrixPtr& m, double beam_score) {
  const float_::List<E> values = float_::SliceValueOf<E>(m->Data());
  // The beam score is cast to the values' width so the overflow test sums in that same width.
  const E beam = static_cast<E>(beam_score);
  const bool finite_beam = std::isfinite(beam);
  for (const E v : values) {
    if (std::isnan(v) || v == std::numeric_limits<E>::infinity()) return false;
    if (finite_beam && std::isfinite(v) && !std::isfinite(v + beam)) return false;
  }
  return true;
}

bool InRange(const MatrixPtr& m, double beam_score) {
  // Scores stored in 32 bits are checked as float, any other width as double.
  return m->Data().BitSize() == 32 ? InRange<float>(m, beam_score) : InRange<double>(m, beam_score);
}

}  // namespace

common::Result<DecodeResult> BeamSearchDecoder::Decode(const common::context::Context& ctx) const {
  const BeamSearchSettings& s = Config;
  if (s.NumBeams < 1) {
    return common::Error(
        common::Sprintf("generationutils: NumBeams must be at least 1, not %d", s.NumBeams));
  }
  if (!Predict || !SelectNext) return common::Error("generationutils: no prediction or selection function");
  const std::size_t num_beams = static_cast<std::size_t>(s.NumBeams);
  // Twice the beams, as many as an int holds: no selection holds more candidates than values.
  const int candidates = s.NumBeams > std::numeric_limits<int>::max() / 2
                             ? std::numeric_limits<int>::max()
                             : 2 * s.NumBeams;

  // The search starts from one beam holding only the start token, with score 0 and parent index 0.
  std::vector<std::vector<int>> sequences = {{s.DecoderStartTokenID}};
  std::vector<double> beam_scores = {0};
  std::vector<int> beam_indices = {0};
  Hypotheses hyps(s);
  bool done = false;

  // At most MaxLength-1 tokens are appended; with MaxLength 1 or less the loop never runs, and the
  // result is the start token alone with score 0.
  for (int step = 1; step < s.MaxLength; ++step) {
    // beam_indices tells Predict which beam of the previous step each sequence extends.
    ASSIGN_OR_RETURN(std::vector<MatrixPtr> scores, Predict(sequences, beam_indices));
    if (scores.size() != sequences.size()) {
      return common::Error(common::Sprintf(
          "generationutils: %zu score vectors for %zu sequences", scores.size(), sequences.size()));
    }
    for (const MatrixPtr& m : scores) {
      if (m == nullptr) return common::Error("generationutils: missing score vector");
    }
    AdjustPrediction(s, sequences, scores);
    for (std::size_t k = 0; k < scores.size(); ++k) {
      // Scores out of range would rank the candidates arbitrarily.
      if (!InRange(scores[k], beam_scores[k])) {
        return common::Error(common::Sprintf(
            "generationutils: scores out of range at step %d (NaN, +inf or an overflow; is the "
            "temperature too small?)",
            step));
      }
      // From here each score is the sequence's running total through that token, comparable across
      // beams.
      scores[k]->AddScalarInPlace(beam_scores[k]);
    }

    const std::vector<ScoredToken> selection = SelectNext(scores, candidates);
    if (selection.empty()) {
      return common::Error(common::Sprintf("generationutils: no candidate token at step %d", step));
    }

    // The new beams: the selection in rank order, an end token among the first NumBeams ranks
    // finishing its beam's sequence instead. Fewer candidates than beams leave fewer beams.
    std::vector<std::vector<int>> next_sequences;
    std::vector<double> next_scores;
    std::vector<int> next_indices;
    for (std::size_t j = 0; j < selection.size() && next_sequences.size() < num_beams; ++j) {
      const ScoredToken& c = selection[j];
      if (c.BeamIndex < 0 || static_cast<std::size_t>(c.BeamIndex) >= sequences.size()) {
        return common::Error(
            common::Sprintf("generationutils: candidate of beam %d out of %zu", c.BeamIndex,
                            sequences.size()));
      }
      const std::vector<int>& parent = sequences[static_cast<std::size_t>(c.BeamIndex)];
      if (s.EosTokenID >= 0 && c.TokenIndex == s.EosTokenID) {
        // The end token itself is not stored; the parent's length, start token included,
        // normalizes the score. An end token ranked at or below NumBeams is dropped.
        if (j < num_beams) hyps.Insert(parent, Normalized(c.Score, parent.size(), s.LengthPenalty));
        continue;
      }
      std::vector<int> seq = parent;
      seq.push_back(c.TokenIndex);
      next_sequences.push_back(std::move(seq));
      next_scores.push_back(c.Score);
      next_indices.push_back(c.BeamIndex);
    }
    sequences = std::move(next_sequences);
    beam_scores = std::move(next_scores);
    beam_indices = std::move(next_indices);

    // The top candidate's score stands for the best still reachable; the beam list is empty when
    // no candidate other than an end token was taken.
    if (hyps.IsDone(step, selection[0].Score) || sequences.empty()) {
      done = true;
      break;
    }
    if (ctx.Done()) {
      common::jsonlog::Default().Trace().Msg(
          "context done, returning what has been computed so far.");
      // Leaving with done unset makes the running beams count as results below.
      break;
    }
  }

  if (!done) {
    // After MaxLength or a cancel, the running beams compete for the hypothesis slots with their
    // normalized scores.
    for (std::size_t k = 0; k < sequences.size(); ++k) {
      hyps.Insert(sequences[k], Normalized(beam_scores[k], sequences[k].size(), s.LengthPenalty));
    }
  }

  DecodeResult out;
  for (const auto& [seq, score] : hyps.items()) {
    std::vector<int> full = seq;
    // Every kept sequence shorter than MaxLength gets the end token, including running beams left
    // by a cancel; sequences that reached MaxLength end without it.
    if (s.EosTokenID >= 0 && static_cast<int>(full.size()) < s.MaxLength) full.push_back(s.EosTokenID);
    out.Sequences.push_back(std::move(full));
    out.Scores.push_back(score);
  }
  return out;
}

}  // namespace draventa::generationutils
