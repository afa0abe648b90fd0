#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "draventa/pkg/utils/sliceutils/sliceutils.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/float/float.h"
#include "mirel/mat/rand/rand.h"

namespace draventa::generationutils {
namespace {

namespace mat = mirel::mat;
namespace float_ = mirel::mat::float_;
namespace su = draventa::utils::sliceutils;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

void SortByScore(std::vector<ScoredToken>& tokens) {
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const ScoredToken& a, const ScoredToken& b) { return a.Score > b.Score; });
}

template <float_::Width T>
std::vector<ScoredToken> TopK(const std::vector<MatrixPtr>& scores, std::size_t n) {
  std::size_t values_count = 0;
  for (const MatrixPtr& m : scores) values_count += static_cast<std::size_t>(m->Size());
  std::vector<ScoredToken> slots;
  slots.reserve(std::min(n, values_count));  // n may be far more than there are values
  std::size_t min = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float_::List<T> values = float_::SliceValueOf<T>(scores[i]->Data());
    for (std::size_t t = 0; t < values.size(); ++t) {
      const double v = static_cast<double>(values[t]);
      if (slots.size() < n) {
        slots.push_back({static_cast<int>(i), static_cast<int>(t), v});
        if (slots.size() == 1 || v < slots[min].Score) min = slots.size() - 1;
        continue;
      }
      if (!(v > slots[min].Score)) continue;
      slots[min] = {static_cast<int>(i), static_cast<int>(t), v};
      min = 0;
      for (std::size_t j = 1; j < slots.size(); ++j) {
        if (slots[j].Score < slots[min].Score) min = j;
      }
    }
  }
  SortByScore(slots);
  return slots;
}

// Picks n distinct ids from the probabilities. Each pick draws u in [0, 1) and takes the first id
// at which the running difference turns negative; a pick that repeats a chosen id, or that runs
// past the end (rounding), is drawn again. After many failed draws in a row (the ids left carry
// almost no mass), the pick is made among the remaining ids with their mass renormalized, so the
// loop always ends. The caller guarantees more than n ids of non-zero probability.
std::vector<int> MultinomialSample(const std::vector<double>& probs, std::size_t n) {
  constexpr int kMaxRejections = 64;
  std::vector<bool> chosen(probs.size(), false);
  std::vector<int> out;
  out.reserve(n);
  int rejections = 0;
  while (out.size() < n) {
    if (rejections < kMaxRejections) {
      double u = mat::rand::Float<double>();
      int pick = -1;
      for (std::size_t id = 0; id < probs.size(); ++id) {
        u -= probs[id];
        if (u < 0) {
          pick = static_cast<int>(id);
          break;
        }
      }
      if (pick < 0 || chosen[static_cast<std::size_t>(pick)]) {
        ++rejections;
        continue;
      }
      chosen[static_cast<std::size_t>(pick)] = true;
      out.push_back(pick);
      rejections = 0;
      continue;
    }
    double remaining = 0;
    int last = -1;
    for (std::size_t id = 0; id < probs.size(); ++id) {
      if (!chosen[id] && probs[id] > 0) {
        remaining += probs[id];
        last = static_cast<int>(id);
      }
    }
    double u = mat::rand::Float<double>() * remaining;
    int pick = last;
    for (std::size_t id = 0; id < probs.size(); ++id) {
      if (chosen[id] || !(probs[id] > 0)) continue;
      u -= probs[id];
      if (u < 0) {
        pick = static_cast<int>(id);
        break;
      }
    }
    chosen[static_cast<std::size_t>(pick)] = true;
    out.push_back(pick);
    rejections = 0;
  }
  return out;
}

// Fixes up `out`, the scaled copy of `in`, at the places where scaling a value by the reciprocal
// of the temperature is not a quotient of it: a value that is not finite keeps its value (negative
// infinity times a reciprocal that rounds to 0 would be NaN), and a finite value whose product is
// not finite overflowed the width; it becomes NaN, so that the decoder refuses the step instead of
// ranking an overflowed score as a filtered-out one.
template <float_::Width T>
void KeepInfinitiesMarkOverflows(const MatrixPtr& in, const MatrixPtr& out) {
  const float_::List<T> x = float_::SliceValueOf<T>(in->Data());
  const float_::List<T> y = float_::SliceValueOf<T>(out->Data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i])) {
      y[i] = x[i];
    } else if (!std::isfinite(y[i])) {
      y[i] = std::numeric_limits<T>::quiet_NaN();
    }
  }
}

}  // namespace

std::vector<ScoredToken> SelectNextTopK(const std::vector<MatrixPtr>& scores, int n) {
  if (scores.empty() || n < 1) return {};
  const int bits = scores[0]->Data().BitSize();
  if (bits == 32) return TopK<float>(scores, static_cast<std::size_t>(n));
  if (bits == 64) return TopK<double>(scores, static_cast<std::size_t>(n));
  common::Panic("generationutils: unexpected matrix data bit size");
}

std::vector<ScoredToken> SelectNextMultinomial(const std::vector<MatrixPtr>& scores, int n) {
  std::vector<ScoredToken> out;
  if (n < 1) return out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float_::List<double> values = scores[i]->Data().F64();
    const std::vector<double> probs = scores[i]->Softmax()->Data().F64().ToVector();
    std::vector<int> ids;
    std::size_t positive = 0;
    for (double p : probs) positive += p > 0 ? 1 : 0;
    if (positive <= static_cast<std::size_t>(n)) {
      for (std::size_t t = 0; t < probs.size(); ++t) {
        if (probs[t] > 0) ids.push_back(static_cast<int>(t));
      }
    } else {
      ids = MultinomialSample(probs, static_cast<std::size_t>(n));
    }
    for (int t : ids) out.push_back({static_cast<int>(i), t, values[static_cast<std::size_t>(t)]});
  }
  SortByScore(out);
  return out;
}

ScoreProcessor ProcessScores(std::vector<ScoreProcessor> processors) {
  return [processors = std::move(processors)](const MatrixPtr& scores) {
    MatrixPtr m = scores;
    for (const ScoreProcessor& p : processors) m = p(m);
    return m;
  };
}

common::Result<ScoreProcessor> TemperatureProcessor(double t) {
  // +inf would scale every score to 0 (and negative infinity to NaN); a t so small that its
  // reciprocal overflows would make every score but 0 infinite. Between those, no bound on t keeps
  // every quotient finite: that depends on the scores (a log-probability may be any negative
  // number) and on their width. So a quotient that overflows is marked at the step (below) and
  // the decoder refuses that step.
  if (std::isnan(t) || t < 0 || std::isinf(t) || (t > 0 && std::isinf(1 / t))) {
    return common::Error(common::Sprintf("generationutils: invalid temperature %g", t));
  }
  if (t == 1) return ScoreProcessor([](const MatrixPtr& scores) { return scores; });
  if (t == 0) {
    return ScoreProcessor([](const MatrixPtr& scores) {
      double max = kNegInf;
      for (double v : scores->Data().F64()) max = std::max(max, v);
      return scores->Apply([max](int, int, double v) { return v == max ? v : kNegInf; });
    });
  }
  const double inverse = 1 / t;
  return ScoreProcessor([inverse](const MatrixPtr& scores) {
    MatrixPtr out = scores->ProdScalar(inverse);
    if (out->Data().BitSize() == 32) {
      KeepInfinitiesMarkOverflows<float>(scores, out);
    } else {
      KeepInfinitiesMarkOverflows<double>(scores, out);
    }
    return out;
  });
}

ScoreProcessor TopKProcessor(int k, double filter) {
  return [k, filter](const MatrixPtr& scores) -> MatrixPtr {
    if (scores->Size() == 0) return scores->Clone();
    su::OrderedHeap heap(scores->Data().F64().ToVector());
    su::ReverseHeap reversed(heap);
    su::HeapInit(reversed);
    const std::size_t m = std::min(static_cast<std::size_t>(std::max(k, 1)), heap.Len());
    for (std::size_t i = 0; i + 1 < m; ++i) su::HeapPop(reversed);
    const double threshold = su::HeapPop(reversed);
    return scores->Apply([threshold, filter](int, int, double v) { return v < threshold ? filter : v; });
  };
}

common::Result<ScoreProcessor> TopPProcessor(double p, double filter, int min_keep) {
  // No cumulative mass is greater than NaN: the filter would keep every token.
  if (std::isnan(p)) return common::Error(common::Sprintf("generationutils: invalid top-p %g", p));
  return ScoreProcessor([p, filter, min_keep](const MatrixPtr& scores) -> MatrixPtr {
    std::vector<double> input = scores->Data().F64().ToVector();
    const std::size_t n = input.size();
    std::vector<double> sorted = input;
    su::IndexedSlice slice = su::NewIndexedSlice(sorted);
    slice.SortStable(/*reverse=*/true);

    // The cumulative softmax mass of the sorted scores.
    std::vector<bool> flags(n, false);
    if (n > 0) {
      const double max = sorted[0];
      std::vector<double> e(n);
      double sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += e[j] = std::exp(sorted[j] - max);
      double cum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        cum += e[j] / sum;
        flags[j] = cum > p;
      }
    }
    if (min_keep > 1) {
      const std::size_t keep = std::min(static_cast<std::size_t>(min_keep), n);
      for (std::size_t j = 0; j < keep; ++j) flags[j] = false;
    }
    // Shift right by one: the token that crosses p stays.
    for (std::size_t j = n; j-- > 1;) flags[j] = flags[j - 1];
    if (n > 0) flags[0] = false;

    std::vector<double> out = std::move(input);
    for (std::size_t j = 0; j < n; ++j) {
      if (flags[j]) out[slice.Indices[j]] = filter;
    }
    return mat::NewDense<double>(mat::WithShape(static_cast<int>(n), 1),
                                 mat::WithBacking(std::move(out)));
  });
}

}  // namespace draventa::generationutils
