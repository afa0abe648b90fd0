/*
 * Tests attention on small hand-built numbers first, then tests multi-head attention against
 * stored reference results in float and double. FromReference builds a model and overwrites every
 * projection with reference weights, so outputs are deterministic. Vectors turns JSON lists into
 * tensors. ExpectOutputs compares outputs and per-head probabilities, offset by a starting
 * position. The cases cover self-attention, the stacked-row form, causal stepping with a growing
 * cache, cross-attention reusing its cache, the head width and scale chosen at construction, and
 * what Init fills.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mirel/ag/ag.h"
#include "mirel/mat/rand/rand.h"
#include "mirel/nn/attention/attention.h"
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"
#include "mirel/nn/attention/selfattention/selfattention.h"
#include "mirel/nn/reference.h"

namespace mirel::nn::attention {
namespace {

using nn::testing::Dense;
using nn::testing::ExpectClose;
using nn::testing::Reference;
using nn::testing::Values;

std::vector<double> Get(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

// All keys are equal, so every visible key scores the same: query 0 sees key 0 only, giving
// [1,0,0]; query 1 sees two keys, giving [0.5,0.5,0]; query 2 sees all three, giving thirds.
// Masked positions keep their slot as zero.
TEST(ScaledDotProductAttentionTest, CausalMaskHidesLaterKeys) {
  // Equal keys: without the mask every query spreads evenly over the visible keys.
  auto keys = Dense<double>({1, 1, 1, 1, 1, 1}, 3, 2);
  auto values = Dense<double>({1, 0, 0, 1, 2, 2}, 3, 2);
  auto scale = mat::Scalar<double>(1);
  std::vector<mat::TensorPtr> qs = {Dense<double>({1, 0}), Dense<double>({0, 1}), Dense<double>({1, 1})};
  auto out = ScaledDotProductAttention(qs, keys, values, scale, true);
  ASSERT_EQ(out.probabilities.size(), 3u);
  EXPECT_EQ(Values(*out.probabilities[0]), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(Values(*out.probabilities[1]), (std::vector<double>{0.5, 0.5, 0}));
  ExpectClose(Values(*out.probabilities[2]), {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15);
  // Context 1 is the mean of value rows (1,0) and (0,1), which is (0.5,0.5).
  ExpectClose(Values(*out.contexts[1]), {0.5, 0.5}, 1e-15);

  // A single query sees every key, mask or not.
  auto single = ScaledDotProductAttention({qs[0]}, keys, values, scale, true);
  ExpectClose(Values(*single.probabilities[0]), {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15);
}

template <class T>
std::shared_ptr<multiheadattention::Model> FromReference(bool causal, bool cross) {
  const auto& ref = Reference()["mha"];
  const int size = ref["size"];
  const int heads = ref["heads"];
  // Per-head width; each head's query, key and value weights are hs rows by size columns.
  const int hs = size / heads;
  auto m = multiheadattention::New<T>(size, heads, causal, cross);
  for (int h = 0; h < heads; ++h) {
    const auto& w = ref["weights"]["heads"][h];
    auto& head = *m->Heads[static_cast<std::size_t>(h)];
    head.Query->W->ReplaceValue(Dense<T>(Get(w["wq"]), hs, size));
    head.Key->W->ReplaceValue(Dense<T>(Get(w["wk"]), hs, size));
    head.Value->W->ReplaceValue(Dense<T>(Get(w["wv"]), hs, size));
    head.Query->B->ReplaceValue(Dense<T>(Get(w["bq"])));
    head.Key->B->ReplaceValue(Dense<T>(Get(w["bk"])));
    head.Value->B->ReplaceValue(Dense<T>(Get(w["bv"])));
  }
  // The merge maps the concatenated heads, size wide, back to size.
  m->OutputMerge->W->ReplaceValue(Dense<T>(Get(ref["weights"]["wo"]), size, size));
  m->OutputMerge->B->ReplaceValue(Dense<T>(Get(ref["weights"]["bo"])));
  return m;
}

template <class T>
std::vector<mat::TensorPtr> Vectors(const nlohmann::json& list) {
  std::vector<mat::TensorPtr> out;
  for (const auto& v : list) out.push_back(Dense<T>(Get(v)));
  return out;
}

template <class T>
void ExpectOutputs(const multiheadattention::Output& got, const nlohmann::json& want, std::size_t from = 0,
                   bool with_probabilities = true) {
  const double tol = nn::testing::Tolerance<T>();
  for (std::size_t t = 0; t < got.outputs.size(); ++t) {
    SCOPED_TRACE("position " + std::to_string(from + t));
    ExpectClose(Values(*got.outputs[t]), Get(want["outputs"][from + t]), tol);
    for (std::size_t h = 0; with_probabilities && h < got.probabilities.size(); ++h) {
      // Reference probabilities are indexed by head first, then by position.
      ExpectClose(Values(*got.probabilities[h][t]), Get(want["probabilities"][h][from + t]), tol);
    }
  }
}

template <class T>
class MultiHeadTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MultiHeadTest, Widths);

TYPED_TEST(MultiHeadTest, SelfAttentionMatchesReference) {
  const auto& ref = Reference()["mha"];
  auto m = FromReference<TypeParam>(false, false);
  auto xs = Vectors<TypeParam>(ref["xs"]);
  // Empty cache, with the same vectors as queries and as keys and values: three positions and two
  // heads.
  auto out = m->Forward({}, xs, xs);
  ASSERT_EQ(out.outputs.size(), 3u);
  ASSERT_EQ(out.probabilities.size(), 2u);
  ExpectOutputs<TypeParam>(out, ref["self"]);
}

TYPED_TEST(MultiHeadTest, RowFormMatchesReference) {
  const auto& ref = Reference()["mha"];
  auto m = FromReference<TypeParam>(false, false);
  auto xs = Vectors<TypeParam>(ref["xs"]);
  // Stack puts one position per row, so row t must equal the self-attention output at position t.
  auto y = m->ForwardRows(ag::Stack(xs));
  ASSERT_EQ(y->Shape()[0], static_cast<int>(xs.size()));
  for (std::size_t t = 0; t < xs.size(); ++t) {
    SCOPED_TRACE("position " + std::to_string(t));
    ExpectClose(Values(*ag::RowView(y, static_cast<int>(t))), Get(ref["self"]["outputs"][t]),
                nn::testing::Tolerance<TypeParam>());
  }
}

TYPED_TEST(MultiHeadTest, CausalStepsWithCacheMatchTheFullRun) {
  const auto& ref = Reference()["mha"];
  auto m = FromReference<TypeParam>(true, false);
  auto xs = Vectors<TypeParam>(ref["xs"]);
  ExpectOutputs<TypeParam>(m->Forward({}, xs, xs), ref["causal"]);

  // The first two positions, then the third alone with the cache.
  std::vector<mat::TensorPtr> first(xs.begin(), xs.begin() + 2);
  auto step1 = m->Forward({}, first, first);
  // For the first step only outputs are compared, since its probability rows span two keys instead
  // of the full run's three.
  ExpectOutputs<TypeParam>(step1, ref["causal"], 0, /*with_probabilities=*/false);
  // Passing step1's cache lets the third position attend to the two cached keys plus its own, so
  // each head's cache grows to three rows.
  auto step2 = m->Forward(step1.cache, {xs[2]}, {xs[2]});
  ExpectOutputs<TypeParam>(step2, ref["causal"], 2);
  for (const auto& head : step2.cache.heads) {
    EXPECT_EQ(head.Keys->Shape()[0], 3);
    EXPECT_EQ(head.Values->Shape()[0], 3);
  }
}

TYPED_TEST(MultiHeadTest, CrossAttentionReusesItsCache) {
  const auto& ref = Reference()["mha"];
  auto m = FromReference<TypeParam>(false, true);
  auto xs = Vectors<TypeParam>(ref["xs"]);
  auto ys = Vectors<TypeParam>(ref["ys"]);
  // Queries come from ys, while keys and values are computed from xs and returned in the cache.
  auto first = m->Forward({}, ys, xs);
  ExpectOutputs<TypeParam>(first, ref["cross"]);
  // With the cache, xs is not looked at, and the cache comes back unchanged.
  auto again = m->Forward(first.cache, ys, {ys[0]});
  // Outputs still match the reference, which shows that the cached keys and values were used
  // instead of the new third argument.
  ExpectOutputs<TypeParam>(again, ref["cross"]);
  for (std::size_t h = 0; h < again.cache.heads.size(); ++h) {
    // Pointer equality: the same cached tensors come back, not copies.
    EXPECT_EQ(again.cache.heads[h].Keys, first.cache.heads[h].Keys);
    EXPECT_EQ(again.cache.heads[h].Values, first.cache.heads[h].Values);
  }
}

TEST(MultiHeadTest, ConstructionSplitsTheWidth) {
  // 384 split over 12 heads gives 32 per head, and the scale is 1/sqrt(32) = 0.17677669529663687.
  auto m = multiheadattention::New<float>(384, 12, false, false);
  ASSERT_EQ(m->Heads.size(), 12u);
  const auto& c = m->Heads[0]->Config;
  EXPECT_EQ(c.InputSize, 384);
  EXPECT_EQ(c.QuerySize, 32);
  EXPECT_EQ(c.ValueSize, 32);
  EXPECT_EQ(c.ScaleFactor, 0.17677669529663687);
  // The scale is stored as a float scalar, so it is compared at float precision.
  EXPECT_EQ(m->Heads[0]->ScaleFactor->Item().F32(), 0.17677669529663687f);
  EXPECT_EQ(m->OutputMerge->W->Shape()[0], 384);
  // An empty cache reports no values even for a head index it never held.
  EXPECT_FALSE(multiheadattention::Cache{}.At(5).HasValues());
}

TEST(MultiHeadTest, InitFillsOnlyTheWeights) {
  auto m = multiheadattention::New<double>(8, 2, false, false);
  mat::rand::LockedRand gen(7);
  m->Init(gen);
  // Bounds have the form sqrt(6/(rows+cols)): 8+8 = 16 for the 8x8 merge and 4+8 = 12 for a head's
  // 4x8 weights.
  const double merge_bound = std::sqrt(6.0 / 16);
  const double head_bound = std::sqrt(6.0 / 12);
  // Every value must lie within the bound, and the returned sum of magnitudes shows whether
  // anything was filled at all.
  auto in_range = [](const nn::ParamPtr& p, double bound) {
    double sum = 0;
    for (double v : Values(*p)) {
      EXPECT_LE(std::abs(v), bound);
      sum += std::abs(v);
    }
    return sum;
  };
  EXPECT_GT(in_range(m->OutputMerge->W, merge_bound), 0);
  for (const auto& head : m->Heads) {
    EXPECT_GT(in_range(head->Query->W, head_bound), 0);
    EXPECT_GT(in_range(head->Value->W, head_bound), 0);
    // With bound 0 and sum 0, the key bias must stay all zeros after Init.
    EXPECT_EQ(in_range(head->Key->B, 0), 0);
  }
}

}  // namespace
}  // namespace mirel::nn::attention
