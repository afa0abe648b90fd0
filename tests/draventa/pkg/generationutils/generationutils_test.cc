#include "draventa/pkg/generationutils/generationutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "draventa/pkg/utils/sliceutils/sliceutils.h"
#include "mirel/mat/dense.h"

namespace draventa::generationutils {
namespace {

namespace mat = mirel::mat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kEos = 2;
constexpr int kVocab = 6;

MatrixPtr Vec(std::vector<double> v) {
  const int n = static_cast<int>(v.size());
  return mat::NewDense<double>(mat::WithShape(n, 1), mat::WithBacking(std::move(v)));
}

MatrixPtr Vec32(std::vector<float> v) {
  const int n = static_cast<int>(v.size());
  return mat::NewDense<float>(mat::WithShape(n, 1), mat::WithBacking(std::move(v)));
}

std::vector<double> Values(const MatrixPtr& m) { return m->Data().F64().ToVector(); }

// A scripted model: the next-token probabilities depend only on the last token. Tokens without a
// probability get log 0.
struct Script {
  std::map<int, std::map<int, double>> next;
  int calls = 0;

  PredictFunc Func() {
    return [this](const std::vector<std::vector<int>>& seqs, const std::vector<int>&)
               -> common::Result<std::vector<MatrixPtr>> {
      ++calls;
      std::vector<MatrixPtr> out;
      for (const auto& s : seqs) {
        std::vector<double> row(kVocab, -kInf);
        for (const auto& [t, p] : next[s.back()]) row[static_cast<std::size_t>(t)] = std::log(p);
        out.push_back(Vec(row));
      }
      return out;
    };
  }
};

// 0 → 3 (.6) | 4 (.3) | end (.1); 3 → 4 (.7) | end (.2) | 5 (.1); 4 → end (.8) | 5 (.2); 5 → end.
Script Chain() { return Script{{{0, {{3, .6}, {4, .3}, {kEos, .1}}},
                                {3, {{4, .7}, {kEos, .2}, {5, .1}}},
                                {4, {{kEos, .8}, {5, .2}}},
                                {5, {{kEos, 1.0}}}}}; }

// For two beams: 0 → 3 (.5) | 4 (.4) | end (.1); 3 → end (.6) | 5 (.4); 4 → 5 (.9) | end (.1);
// 5 → end (.5) | 3 (.5).
Script TwoBeams() { return Script{{{0, {{3, .5}, {4, .4}, {kEos, .1}}},
                                   {3, {{kEos, .6}, {5, .4}}},
                                   {4, {{5, .9}, {kEos, .1}}},
                                   {5, {{kEos, .5}, {3, .5}}}}}; }

BeamSearchSettings Settings(int beams, int max_length) {
  BeamSearchSettings s;
  s.NumBeams = beams;
  s.MaxLength = max_length;
  s.EosTokenID = kEos;
  s.LengthPenalty = 1;
  s.MinLength = 0;
  return s;
}

common::Result<DecodeResult> RunDecode(Script& script, const BeamSearchSettings& s,
                                       const common::context::Context& ctx = {}) {
  BeamSearchDecoder d{s, script.Func(), SelectNextTopK};
  return d.Decode(ctx);
}

struct DecodeCase {
  const char* name;
  Script (*script)();
  BeamSearchSettings settings;
  std::vector<std::vector<int>> sequences;
  std::vector<double> scores;
};

TEST(DecodeTest, ScriptedCases) {
  const double l336 = std::log(.6 * .7 * .8);
  BeamSearchSettings greedy = Settings(1, 10);
  BeamSearchSettings no_penalty = greedy;
  no_penalty.LengthPenalty = 0;
  BeamSearchSettings two = Settings(2, 4);
  BeamSearchSettings early = Settings(2, 10);
  early.EarlyStopping = true;
  BeamSearchSettings short_limit = Settings(1, 3);
  const DecodeCase cases[] = {
      // The end token at rank 0 finishes [0 3 4]; isDone holds at once with one beam.
      {"greedy", Chain, greedy, {{0, 3, 4, kEos}}, {l336 / 3}},
      {"length penalty 0", Chain, no_penalty, {{0, 3, 4, kEos}}, {l336}},
      // Step 1 ignores the end token at rank 2; step 2 finishes [0 3]; at the step limit the open
      // beam [0 4 5 3] (already MaxLength long: no end token) pushes [0 3] out.
      {"two beams to the step limit", TwoBeams, two,
       {{0, 4, 5, 3}, {0, 4, 5, kEos}}, {std::log(.18) / 4, std::log(.18) / 3}},
      // Early stopping ends at step 3, once two hypotheses are held.
      {"early stopping", TwoBeams, early,
       {{0, 4, 5, kEos}, {0, 3, kEos}}, {std::log(.18) / 3, std::log(.3) / 2}},
      // Stopped by the limit before any end token: the best open beam, MaxLength long, so
      // without an end token.
      {"step limit", Chain, short_limit, {{0, 3, 4}}, {std::log(.42) / 3}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = c.script();
    auto r = RunDecode(script, c.settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Sequences, c.sequences);
    ASSERT_EQ(r->Scores.size(), c.scores.size());
    for (std::size_t i = 0; i < c.scores.size(); ++i) EXPECT_NEAR(r->Scores[i], c.scores[i], 1e-12);
  }
}

TEST(DecodeTest, RulesForbidTokens) {
  {
    SCOPED_TRACE("minimum length 5: the end token waits until the sequence holds 5 tokens");
    Script s{{{0, {{kEos, .9}, {3, .1}}}, {3, {{kEos, .9}, {3, .1}}}}};
    BeamSearchSettings st = Settings(1, 20);
    st.MinLength = 5;
    auto r = RunDecode(s, st);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->Sequences[0], ElementsAre(0, 3, 3, 3, 3, kEos));
  }
  {
    SCOPED_TRACE("no repeated bigram: after 5 7 5 the token 7 is forbidden, 5 7 6 forbids nothing");
    Script s{{{0, {{5, 1.0}}}, {5, {{1, .6}, {4, .4}}}, {1, {{5, 1.0}}}, {4, {{kEos, 1.0}}}}};
    BeamSearchSettings st = Settings(1, 20);
    st.NoRepeatNGramSize = 2;
    auto r = RunDecode(s, st);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->Sequences[0], ElementsAre(0, 5, 1, 5, 4, kEos));
  }
  {
    SCOPED_TRACE("bad words: 5 always, 3 right after 4; the end token alone is dropped");
    Script s{{{0, {{5, .5}, {4, .4}, {kEos, .1}}}, {4, {{3, .6}, {kEos, .4}}}}};
    BeamSearchSettings st = Settings(1, 20);
    st.BadWordsIDs = {{5}, {4, 3}, {kEos}, {}};
    auto r = RunDecode(s, st);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r->Sequences[0], ElementsAre(0, 4, kEos));
  }
}

TEST(DecodeTest, ContextLookedAtAfterEachWholeStep) {
  auto [ctx, cancel] = common::context::WithCancel();
  cancel();
  Script s = Chain();
  auto r = RunDecode(s, Settings(1, 10), ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(r->Sequences, (std::vector<std::vector<int>>{{0, 3, kEos}}));
  EXPECT_NEAR(r->Scores[0], std::log(.6) / 2, 1e-12);
}

// More beams than there can be sequences: every candidate is taken, however many beams are asked
// for (twice the beams is more than an int holds for the largest).
TEST(DecodeTest, FarMoreBeamsThanCandidates) {
  Script s = Chain();
  auto want = RunDecode(s, Settings(1000, 4));
  ASSERT_TRUE(want.ok());
  ASSERT_GT(want->Sequences.size(), 1u);
  for (int beams : {1'000'000'000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(beams);
    auto r = RunDecode(s, Settings(beams, 4));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Sequences, want->Sequences);
    EXPECT_EQ(r->Scores, want->Scores);
  }
}

TEST(DecodeTest, SettingsAndSelectionsWithoutSoundResult) {
  Script s = Chain();
  auto r = RunDecode(s, Settings(0, 10));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("NumBeams must be at least 1"));

  // No step runs: the start sequence alone is flushed, however many beams are asked for.
  for (int max_length : {0, 1}) {
    r = RunDecode(s, Settings(3, max_length));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Sequences, (std::vector<std::vector<int>>{{0}}));
    EXPECT_EQ(r->Scores, (std::vector<double>{0}));
  }

  BeamSearchDecoder empty{Settings(2, 10), s.Func(),
                          [](const std::vector<MatrixPtr>&, int) { return std::vector<ScoredToken>{}; }};
  r = empty.Decode({});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("no candidate token at step 1"));

  BeamSearchDecoder failing{Settings(2, 10),
                            [](const std::vector<std::vector<int>>&, const std::vector<int>&)
                                -> common::Result<std::vector<MatrixPtr>> {
                              return common::Error("input sequence too long");
                            },
                            SelectNextTopK};
  r = failing.Decode({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input sequence too long");
}

// A sequence that can only go on with filtered-out tokens scores -inf: it is no result. Here each
// row has one live token (as after a top-k filter of 1), so the 4 beams hold one live sequence.
TEST(DecodeTest, SequencesScoringNegativeInfinityAreNoResults) {
  struct Case {
    const char* name;
    Script script;
    BeamSearchSettings settings;
    std::vector<std::vector<int>> sequences;
  };
  BeamSearchSettings four = Settings(4, 6);
  BeamSearchSettings four_to_the_limit = Settings(4, 3);
  BeamSearchSettings min_length = Settings(1, 4);
  min_length.MinLength = 5;
  const Case cases[] = {
      // The dead end tokens ranked among the first 4 at step 1 finish nothing.
      {"finished", Script{{{0, {{3, 1.0}}}, {3, {{kEos, 1.0}}}}}, four, {{0, 3, kEos}}},
      // The dead beams are not flushed at the step limit.
      {"flushed", Script{{{0, {{3, 1.0}}}, {3, {{4, 1.0}}}}}, four_to_the_limit, {{0, 3, 4}}},
      // The only live token is forbidden: nothing is left.
      {"none", Script{{{0, {{kEos, 1.0}}}}}, min_length, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = c.script;
    auto r = RunDecode(script, c.settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Sequences, c.sequences);
    EXPECT_EQ(r->Scores, std::vector<double>(c.sequences.size(), 0.0));
  }
}

// NaN and +inf are no log-probabilities, and scores that overflow when the beam's score is added
// would rank the candidates arbitrarily: the step is refused.
TEST(DecodeTest, ScoresOutOfRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float max32 = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    std::function<MatrixPtr()> row;  // the scores of every sequence at every step
    int step;                        // the step that is refused
  } cases[] = {
      {"NaN", [&] { return Vec({0, nan, -kInf, -1, -kInf, -kInf}); }, 1},
      {"+inf", [] { return Vec({0, kInf, -kInf, -1, -kInf, -kInf}); }, 1},
      // The beam that took token 3 at step 1 overflows at step 2 in either width.
      {"64-bit sum", [] { return Vec({0, -kInf, -kInf, -1e308, -kInf, -kInf}); }, 2},
      {"32-bit sum", [&] { return Vec32({0, -max32, -max32, -max32, -max32, -max32}); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeamSearchDecoder d{Settings(2, 10),
                        [&](const std::vector<std::vector<int>>& seqs, const std::vector<int>&)
                            -> common::Result<std::vector<MatrixPtr>> {
                          std::vector<MatrixPtr> out;
                          for (std::size_t i = 0; i < seqs.size(); ++i) out.push_back(c.row());
                          return out;
                        },
                        SelectNextTopK};
    auto r = d.Decode({});
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(),
                  HasSubstr("scores out of range at step " + std::to_string(c.step)));
    }
  }
}

TEST(DecodeTest, SamplingWithFewerLiveTokensThanAskedFinishes) {
  // Four beams ask for eight draws per sequence, but no row has more than three tokens of
  // non-zero probability: every live token is taken, and beams that cannot be filled are dropped.
  Script s = Chain();
  BeamSearchDecoder d{Settings(4, 10), s.Func(), SelectNextMultinomial};
  auto r = d.Decode({});
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->Sequences.empty());
  EXPECT_THAT(r->Sequences[0], ElementsAre(0, 3, 4, kEos));
  for (double score : r->Scores) EXPECT_TRUE(std::isfinite(score));
}

TEST(DecodeTest, PreviousBeamIndicesFollowTheParents) {
  Script s = TwoBeams();
  std::vector<std::vector<int>> seen;
  PredictFunc inner = s.Func();
  BeamSearchDecoder d{Settings(2, 4),
                      [&](const std::vector<std::vector<int>>& seqs, const std::vector<int>& idx) {
                        seen.push_back(idx);
                        return inner(seqs, idx);
                      },
                      SelectNextTopK};
  ASSERT_TRUE(d.Decode({}).ok());
  // Step 2: [0 3] and [0 4] both from beam 0; step 3: [0 4 5] from beam 1, [0 3 5] from beam 0.
  EXPECT_THAT(seen, ElementsAre(ElementsAre(0), ElementsAre(0, 0), ElementsAre(1, 0)));
}

TEST(SelectNextTopKTest, KeepsTheBestOverAllSequencesWithStableTies) {
  auto sel = SelectNextTopK({Vec({0.1, 0.5, 0.5}), Vec({0.5, 0.2, 0.9})}, 3);
  EXPECT_THAT(sel, ElementsAre(ScoredToken{1, 2, 0.9}, ScoredToken{0, 1, 0.5}, ScoredToken{0, 2, 0.5}));
  // More slots than values; 32-bit values.
  sel = SelectNextTopK({Vec32({1.5f, -std::numeric_limits<float>::infinity(), 2.5f})}, 5);
  EXPECT_THAT(sel, ElementsAre(ScoredToken{0, 2, 2.5}, ScoredToken{0, 0, 1.5}, ScoredToken{0, 1, -kInf}));
  EXPECT_TRUE(SelectNextTopK({}, 3).empty());
  EXPECT_TRUE(SelectNextTopK({Vec({1})}, 0).empty());
}

TEST(SelectNextMultinomialTest, DrawsDistinctLiveTokensAndAlwaysEnds) {
  // Two live tokens and four asked: both, without drawing, best first; scores are the inputs.
  auto sel = SelectNextMultinomial({Vec({-kInf, 0.0, -kInf, -1.0})}, 4);
  EXPECT_THAT(sel, ElementsAre(ScoredToken{0, 1, 0.0}, ScoredToken{0, 3, -1.0}));
  // Three draws among four live tokens, one of which is almost impossible: the draws end, are
  // distinct, and never pick a dead token.
  for (int round = 0; round < 20; ++round) {
    sel = SelectNextMultinomial({Vec({0.0, -kInf, 0.0, -700.0, 0.0})}, 4);
    ASSERT_EQ(sel.size(), 4u);
    std::vector<int> ids;
    for (const auto& t : sel) ids.push_back(t.TokenIndex);
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre(0, 2, 3, 4));
    EXPECT_EQ(sel.back().TokenIndex, 3);  // sorted by score
  }
  // All dead: nothing to draw.
  EXPECT_TRUE(SelectNextMultinomial({Vec({-kInf, -kInf})}, 2).empty());
}

TEST(ProcessorsTest, Temperature) {
  MatrixPtr m = Vec({2, -4, 1});
  auto one = TemperatureProcessor(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)(m), m);  // the very same matrix
  auto two = TemperatureProcessor(2);
  ASSERT_TRUE(two.ok());
  EXPECT_THAT(Values((*two)(m)), ElementsAre(1, -2, 0.5));
  auto zero = TemperatureProcessor(0);
  ASSERT_TRUE(zero.ok());
  EXPECT_THAT(Values((*zero)(Vec({2, -4, 2, 1}))), ElementsAre(2, -kInf, 2, -kInf));
  // +inf would make every score 0; a reciprocal that overflows every score infinite.
  for (double bad : {-1.0, std::nan(""), kInf, 1e-310}) {
    auto r = TemperatureProcessor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid temperature"));
  }
  EXPECT_THAT(Values(m), ElementsAre(2, -4, 1));  // inputs untouched
}

// Scaling keeps infinities, and a finite score whose quotient overflows the width becomes NaN
// (which the decoder refuses) instead of passing for a filtered-out one.
TEST(ProcessorsTest, TemperatureAtTheEdgesOfTheFloatWidth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf32 = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    double t;
    MatrixPtr in;
    std::vector<double> out;
  } cases[] = {
      {"64-bit, quotient overflows", 1e-300, Vec({0, -1, -1e10, -kInf}),
       {0, -(1 / 1e-300), nan, -kInf}},
      {"32-bit, quotient overflows", 1e-37, Vec32({0, -1, -100, -inf32}),
       {0, -static_cast<float>(1 / 1e-37), nan, -kInf}},
      // 1 / t is finite in 64 bits but not in 32: every score but -inf is lost.
      {"32-bit, reciprocal overflows", 1e-39, Vec32({0, -1, -inf32}), {nan, nan, -kInf}},
      // 1 / t rounds to 0 in 32 bits: the finite scores tie, -inf stays (0 times -inf is NaN).
      {"32-bit, reciprocal rounds to 0", 1e300, Vec32({-1, -5, -inf32}), {0, 0, -kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TemperatureProcessor(c.t);
    ASSERT_TRUE(p.ok());
    const std::vector<double> got = Values((*p)(c.in));
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], c.out[i]) << i;
      }
    }
  }
}

TEST(ProcessorsTest, TopK) {
  const double f = -kInf;
  struct Case {
    int k;
    std::vector<double> in, out;
  } cases[] = {
      {2, {0.1, 0.5, 0.5, 0.3}, {f, 0.5, 0.5, f}},   // ties with the k-th stay
      {10, {0.1, 0.5, 0.5, 0.3}, {0.1, 0.5, 0.5, 0.3}},
      {0, {0.1, 0.7, 0.3}, {f, 0.7, f}},             // k 0 acts as 1
      {3, {}, {}},                                     // no values: a copy
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Values(TopKProcessor(c.k, f)(Vec(c.in))), ElementsAreArray(c.out)) << "k " << c.k;
  }
}

TEST(ProcessorsTest, TopP) {
  // Softmax 0.6, 0.3, 0.1, given out of order.
  std::vector<double> in = {std::log(0.3), std::log(0.6), std::log(0.1)};
  const double f = -1000;
  struct Case {
    double p;
    int min_keep;
    std::vector<double> out;
  } cases[] = {
      {0.5, 1, {f, in[1], f}},
      {0.5, 2, in},
      {0.5, 7, in},       // min_keep above the count keeps all
      {0.95, 1, in},      // the token that crosses p stays
      {0.0, 0, {f, in[1], f}},
  };
  for (const Case& c : cases) {
    auto top_p = TopPProcessor(c.p, f, c.min_keep);
    ASSERT_TRUE(top_p.ok());
    EXPECT_THAT(Values((*top_p)(Vec(in))), ElementsAreArray(c.out))
        << "p " << c.p << " min_keep " << c.min_keep;
  }
  auto top_p = TopPProcessor(0.5, f, 3);
  ASSERT_TRUE(top_p.ok());
  EXPECT_TRUE(Values((*top_p)(Vec({}))).empty());
  // A NaN p would flag nothing and keep every token.
  auto nan = TopPProcessor(std::nan(""), f, 1);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "generationutils: invalid top-p nan");
  // Composition in list order: temperature 0.5 doubles, then top-k 1.
  auto t = TemperatureProcessor(0.5);
  ASSERT_TRUE(t.ok());
  EXPECT_THAT(Values(ProcessScores({*t, TopKProcessor(1, f)})(Vec({1, 3, 2}))), ElementsAre(f, 6, f));
}

TEST(HeapTest, ReverseHeapPopsLargestFirst) {
  utils::sliceutils::OrderedHeap h({3, 1, 4, 1, 5, 9, 2, 6});
  utils::sliceutils::ReverseHeap r(h);
  utils::sliceutils::HeapInit(r);
  std::vector<double> popped;
  while (r.Len() > 0) popped.push_back(utils::sliceutils::HeapPop(r));
  EXPECT_THAT(popped, ElementsAre(9, 6, 5, 4, 3, 2, 1, 1));
  utils::sliceutils::HeapInit(h);
  utils::sliceutils::HeapPush(h, 0);
  EXPECT_EQ(utils::sliceutils::HeapPop(h), 0);
}

}  // namespace
}  // namespace draventa::generationutils
