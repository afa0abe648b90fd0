// The row operators: values against the vector operators applied row by row (bit for bit where the
// row operator promises it) and against hand-computed values, gradient rules against central
// differences, both element widths; the product with a transposed matrix; errors and stops.
#include "mirel/mat/gradfn/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/gradient_check.h"
#include "mirel/mat/gradfn/operators.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::gradfn {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using namespace gradtest;  // NOLINT: the shared test helpers

// A rows x cols matrix of varied values of both signs (seed picks the sequence).
template <Width E>
MatrixPtr Varied(int rows, int cols, double seed, double scale = 1) {
  // v[i] = scale·sin(seed + 1.7 i) + 0.1·seed, filled row by row; with seed 0.3 the first value is
  // sin(0.3) + 0.03 ≈ 0.3255.
  std::vector<double> v(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = scale * std::sin(seed + 1.7 * static_cast<double>(i)) + 0.1 * seed;
  return M<E>(rows, cols, std::move(v));
}


// Row i of m as a column (its own fresh matrix).
MatrixPtr RowOf(const MatrixPtr& m, int i) {
  // ExtractRow gives row i, which is reshaped to a cols x 1 column so the vector operators accept
  // it; row 1 of a 2x3 matrix becomes 3x1.
  return m->ExtractRow(i)->ReshapeInPlace({m->Cols(), 1});
}

// The layer-normalization steps of the layer, on one vector, through the vector operators.
TensorPtr LayerNormOfVector(const TensorPtr& x, const TensorPtr& w, const TensorPtr& b,
                            const TensorPtr& eps) {
  // The steps are the mean, the deviation, the biased variance (the mean of squared deviations),
  // sqrt(variance + eps), then dev / stddev · w + b, each through its own vector operator. The row
  // operator is compared to this sequence bit for bit, so this order of operations is the
  // reference.
  const TensorPtr mean = Fwd(NewReduceMean(x));
  const TensorPtr dev = Fwd(NewSubScalar(x, mean));
  const TensorPtr variance = Fwd(NewReduceMean(Fwd(NewSquare(dev))));
  const TensorPtr stddev = Fwd(NewSqrt(Fwd(NewAdd(variance, eps))));
  return Fwd(NewAdd(Fwd(NewProd(Fwd(NewDivScalar(dev, stddev)), w)), b));
}

template <typename E>
class RowsForwardTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RowsForwardTest, Widths);

// MulNT multiplies a (n x k) by the transpose of b (m x k), giving n x m; entry (i, j) is the dot
// product of row i of a with row j of b.
TYPED_TEST(RowsForwardTest, MulNTAgainstTheDefinition) {
  using E = TypeParam;
  struct Case {
    int n, m, k;
  };
  // m = 37 crosses two blocks of rows of b; k = 0 gives zeros.
  const Case cases[] = {{1, 1, 1}, {3, 5, 7}, {4, 37, 19}, {25, 17, 64}, {2, 3, 0}, {0, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << "x" << c.k << " by " << c.m << "x" << c.k);
    const MatrixPtr a = Varied<E>(c.n, c.k, 0.3);
    const MatrixPtr b = Varied<E>(c.m, c.k, 1.9);
    const MatrixPtr y = MulNT(*a, *b);
    EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8);
    ASSERT_EQ(ShapeOf(y), (std::vector<int>{c.n, c.m}));
    const std::vector<double> av = Values(a), bv = Values(b), yv = Values(y);
    for (int i = 0; i < c.n; ++i) {
      for (int j = 0; j < c.m; ++j) {
        double want = 0;
        for (int l = 0; l < c.k; ++l) want += av[i * c.k + l] * bv[j * c.k + l];
        // The tolerance grows with the sum, 1e-5·(1 + |want|), to allow float rounding over up to
        // 64 terms.
        EXPECT_NEAR(yv[i * c.m + j], want, 1e-5 * (1 + std::fabs(want))) << i << "," << j;
      }
    }
  }
  // b of the other width is read at a's width.
  const MatrixPtr y = MulNT(*M<E>(1, 2, {1, 2}), *M<double>(2, 2, {3, 4, 5, 6}));
  EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8);
  EXPECT_THAT(Values(y), ElementsAre(11, 17));
}

TYPED_TEST(RowsForwardTest, RowAffineIsTheAffineMapOfEveryRow) {
  using E = TypeParam;
  const MatrixPtr x = Varied<E>(5, 7, 0.5);
  const MatrixPtr w = Varied<E>(19, 7, 2.5);
  const MatrixPtr b = Varied<E>(19, 1, -1.0);
  // Row i of y is w·x_i + b, so a 5x7 x with a 19x7 w gives 5x19; with a null bias only w·x_i
  // remains.
  const TensorPtr y = Fwd(NewRowAffine(b, w, x));
  const TensorPtr y0 = Fwd(NewRowAffine(nullptr, w, x));
  ASSERT_EQ(ShapeOf(y), (std::vector<int>{5, 19}));
  EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8);
  const auto ym = std::dynamic_pointer_cast<Matrix>(y);
  const auto y0m = std::dynamic_pointer_cast<Matrix>(y0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(Values(RowOf(ym, i)),
                Pointwise(DoubleNear(1e-5), Values(Fwd(NewAffine(b, w, RowOf(x, i))))));
    EXPECT_THAT(Values(RowOf(y0m, i)), Pointwise(DoubleNear(1e-5), Values(w->Mul(*RowOf(x, i)))));
  }
  // Hand-computed: x = [[1, 2], [3, 4]], w = [[1, 0], [1, -1], [2, 1]], b = [10, 20, 30].
  const TensorPtr h = Fwd(NewRowAffine(Col<E>({10, 20, 30}), M<E>(3, 2, {1, 0, 1, -1, 2, 1}),
                                       M<E>(2, 2, {1, 2, 3, 4})));
  // Row [1, 2] gives 1 + 10, 1 − 2 + 20 and 2 + 2 + 30, that is 11, 19 and 34; row [3, 4] gives
  // 13, 19 and 40.
  EXPECT_EQ(ShapeOf(h), (std::vector<int>{2, 3}));
  EXPECT_THAT(Values(h), ElementsAre(11, 19, 34, 13, 19, 40));
}

TYPED_TEST(RowsForwardTest, TransposeConcatColsAndRowView) {
  using E = TypeParam;
  const MatrixPtr x = M<E>(2, 3, {1, 2, 3, 4, 5, 6});

  // Transposing the row-major 2x3 reads it by columns: 1, 4, 2, 5, 3, 6.
  const TensorPtr t = Fwd(NewTranspose(x));
  EXPECT_EQ(ShapeOf(t), (std::vector<int>{3, 2}));
  EXPECT_THAT(Values(t), ElementsAre(1, 4, 2, 5, 3, 6));

  // Blocks side by side; a block of no columns and one of the other width are fine.
  const TensorPtr c = Fwd(NewConcatCols({x, M<E>(2, 0, {}), M<double>(2, 1, {7, 8}), x}));
  // 3 + 0 + 1 + 3 columns give a 2x7 result at the width of E; row 0 reads 1, 2, 3, then 7, then
  // 1, 2, 3 again.
  EXPECT_EQ(ShapeOf(c), (std::vector<int>{2, 7}));
  EXPECT_EQ(c->Data().BitSize(), sizeof(E) * 8);
  EXPECT_THAT(Values(c), ElementsAre(1, 2, 3, 7, 1, 2, 3, 4, 5, 6, 8, 4, 5, 6));

  // RowView(x, 1) gives the second row as a 3x1 column.
  const TensorPtr r = Fwd(NewRowView(x, 1));
  EXPECT_EQ(ShapeOf(r), (std::vector<int>{3, 1}));
  EXPECT_THAT(Values(r), ElementsAre(4, 5, 6));
  // A copy: changing it leaves x alone.
  std::dynamic_pointer_cast<Matrix>(r)->Zeros();
  EXPECT_THAT(Values(x), ElementsAre(1, 2, 3, 4, 5, 6));
}

// Widths of rows that start off the 16-byte boundaries as well as on them.
TYPED_TEST(RowsForwardTest, RowSoftmaxGivesTheVectorSoftmaxOfEachRowBitForBit) {
  using E = TypeParam;
  // For floats, row i starts 4·d·i bytes after the first, so d = 1, 3, 5 and 13 put most rows off
  // a 16-byte step, while 8 and 40 keep every row on one.
  for (int d : {1, 3, 5, 8, 13, 40}) {
    SCOPED_TRACE(d);
    // A scale of 6 spreads the values over about ±6, so their exponentials differ widely.
    const MatrixPtr x = Varied<E>(4, d, 0.7, 6.0);
    RowSoftmax op(x);
    const TensorPtr y = Fwd(op);
    EXPECT_EQ(op.y, y);
    ASSERT_EQ(ShapeOf(y), (std::vector<int>{4, d}));
    const auto ym = std::dynamic_pointer_cast<Matrix>(y);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Values(RowOf(ym, i)), Values(Fwd(NewSoftmax(RowOf(x, i))))) << "row " << i;
  }
  // Large values do not overflow; rows are independent.
  const TensorPtr y = Fwd(NewRowSoftmax(M<E>(2, 2, {1000, 1000, 0, std::log(3.0)})));
  // Row [1000, 1000] gives 0.5 each; row [0, log 3] gives 1/(1+3) = 0.25 and 3/4 = 0.75.
  EXPECT_THAT(Values(y), Pointwise(DoubleNear(1e-6), {0.5, 0.5, 0.25, 0.75}));
}

TYPED_TEST(RowsForwardTest, RowLayerNormGivesTheLayerOnEachRowBitForBit) {
  using E = TypeParam;
  for (int d : {1, 3, 5, 8, 13, 40}) {
    SCOPED_TRACE(d);
    const MatrixPtr x = Varied<E>(3, d, 0.2, 4.0);
    const MatrixPtr w = Varied<E>(d, 1, 1.1);
    const MatrixPtr b = Varied<E>(d, 1, -0.4);
    const MatrixPtr eps = S<E>(1e-5);
    const TensorPtr y = Fwd(NewRowLayerNorm(x, w, b, eps));
    ASSERT_EQ(ShapeOf(y), (std::vector<int>{3, d}));
    EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8);
    const auto ym = std::dynamic_pointer_cast<Matrix>(y);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Values(RowOf(ym, i)), Values(LayerNormOfVector(RowOf(x, i), w, b, eps)))
          << "row " << i;
  }
  // Hand-computed: the row [1, 3] has mean 2 and variance 1.
  const TensorPtr y =
      Fwd(NewRowLayerNorm(M<E>(1, 2, {1, 3}), Col<E>({2, 1}), Col<E>({0, 5}), S<E>(0)));
  // With eps 0, [1, 3] normalizes to [−1, 1]; times w [2, 1] that is [−2, 1], and plus b [0, 5] it
  // is [−2, 6].
  EXPECT_THAT(Values(y), ElementsAre(-2, 6));
}

// The same promises on the road of the vector kernels whose sums depend on the alignment of the
// list, whatever this processor has.
TEST(RowsSSETest, RowOperatorsMatchTheVectorOnesOnTheSSEKernels) {
  namespace mf = matfuncs;
  // The dispatch slots are global: they are saved, pointed at the SSE kernels for this test and
  // restored at the end. Only EXPECT checks run in between, so the restore is always reached.
  const mf::internal::Slots saved = mf::internal::slots;
  mf::internal::Slots& s = mf::internal::slots;
  s.add32 = mf::AddSSE32;
  s.add64 = mf::AddSSE64;
  s.sub32 = mf::SubSSE32;
  s.sub64 = mf::SubSSE64;
  s.div32 = mf::DivSSE32;
  s.div64 = mf::DivSSE64;
  s.sum32 = mf::SumSSE32;
  s.sum64 = mf::SumSSE64;
  s.add_const32 = mf::AddConstSSE32;
  s.add_const64 = mf::AddConstSSE64;
  s.mul_const32 = mf::MulConstSSE32;
  s.mul_const64 = mf::MulConstSSE64;
  s.dot_prod32 = mf::DotProdSSE32;
  s.dot_prod64 = mf::DotProdSSE64;
  // Of the row dot products, only the 32-bit one is replaced.
  s.dot_prod_rows32 = mf::DotProdRowsSSE32;
  // None of 5, 7 and 13 is a multiple of four, so most float rows start off a 16-byte step.
  for (int d : {5, 7, 13}) {
    SCOPED_TRACE(d);
    const MatrixPtr x = Varied<float>(4, d, 0.9, 5.0);
    const MatrixPtr xd = Varied<double>(3, d, 0.9, 5.0);
    const MatrixPtr w = Varied<float>(d, 1, 1.3);
    const MatrixPtr b = Varied<float>(d, 1, 0.6);
    const auto sm = std::dynamic_pointer_cast<Matrix>(Fwd(NewRowSoftmax(x)));
    const auto smd = std::dynamic_pointer_cast<Matrix>(Fwd(NewRowSoftmax(xd)));
    const auto ln = std::dynamic_pointer_cast<Matrix>(Fwd(NewRowLayerNorm(x, w, b, S<float>(1e-5))));
    // Rows 0 to 2 are compared; x has 4 rows and xd has 3.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Values(RowOf(sm, i)), Values(Fwd(NewSoftmax(RowOf(x, i)))));
      EXPECT_EQ(Values(RowOf(smd, i)), Values(Fwd(NewSoftmax(RowOf(xd, i)))));
      EXPECT_EQ(Values(RowOf(ln, i)), Values(LayerNormOfVector(RowOf(x, i), w, b, S<float>(1e-5))));
    }
  }
  mf::internal::slots = saved;
}

// --- Gradient rules.

template <typename E>
class RowsGradientTest : public ::testing::Test {};
TYPED_TEST_SUITE(RowsGradientTest, Widths);

TYPED_TEST(RowsGradientTest, MatchesFiniteDifferences) {
  using E = TypeParam;
  // v[i] = sin(seed + 1.3 i) + 0.2·seed, like Varied but with a different step.
  const auto vals = [](int n, double seed) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = std::sin(seed + 1.3 * i) + 0.2 * seed;
    return v;
  };
  // RowAffine with a 5x1 bias, a 5x4 w and a 3x4 x gives 3x5. ConcatCols lists its second operand
  // twice, so the shares of both of its blocks add into that operand.
  const std::vector<GradCase> cases = {
      {"RowAffine",
       {{{5, 1}, vals(5, 0.1)}, {{5, 4}, vals(20, 0.7)}, {{3, 4}, vals(12, 1.9)}},
       Ternary<RowAffine>(),
       {true, true, true}},
      {"RowAffine without bias",
       {{{5, 4}, vals(20, 0.7)}, {{3, 4}, vals(12, 1.9)}},
       [](const auto& x) { return NewRowAffine(nullptr, x[0], x[1]); },
       {true, true}},
      // x wᵀ with w = x: both shares go to the one operand, from two threads.
      {"RowAffine of x by itself",
       {{{3, 4}, vals(12, 1.9)}},
       [](const auto& x) { return NewRowAffine(nullptr, x[0], x[0]); },
       {true}},
      {"Transpose", {{{2, 3}, vals(6, 0.4)}}, Unary<Transpose>(), {true}},
      {"RowSoftmax", {{{3, 4}, vals(12, 0.9)}}, Unary<RowSoftmax>(), {true}},
      {"RowSoftmax of one column", {{{3, 1}, vals(3, 0.9)}}, Unary<RowSoftmax>(), {true}},
      // eps gets no share; a large eps weighs in on the variance.
      {"RowLayerNorm",
       {{{3, 5}, vals(15, 0.3)}, {{5, 1}, vals(5, 1.1)}, {{5, 1}, vals(5, -0.5)}, {{1, 1}, {0.05}}},
       [](const auto& x) { return NewRowLayerNorm(x[0], x[1], x[2], x[3]); },
       {true, true, true, false}},
      {"ConcatCols",
       {{{2, 1}, vals(2, 0.2)}, {{2, 3}, vals(6, 0.5)}, {{2, 2}, vals(4, 0.8)}},
       [](const auto& x) { return NewConcatCols({x[0], x[1], x[2], x[1]}); },
       {true, true, true}},
      {"RowView",
       {{{3, 4}, vals(12, 0.6)}},
       [](const auto& x) { return NewRowView(x[0], 1); },
       {true}},
  };
  // Both widths go through the same check.
  for (const GradCase& c : cases) CheckGradient<E>(c);
}

TEST(RowsGradientTest, OnlyOperandsThatRequireAGradientGetAShare) {
  const auto b = Col<double>({1, 2});
  const auto w = M<double>(2, 2, {1, 2, 3, 4});
  const auto x = M<double>(3, 2, {1, 0, 0, 1, 1, 1});
  x->SetRequiresGrad(true);
  RowAffine affine(b, w, x);
  Fwd(affine);
  // With w = [[1, 2], [3, 4]], x's share is gy·w: the gy rows [1, 0], [0, 1] and [1, 1] give [1,
  // 2], [3, 4] and [4, 6]. b and w do not require a gradient, so they get none.
  ASSERT_TRUE(affine.Backward(M<double>(3, 2, {1, 0, 0, 1, 1, 1})).ok());
  EXPECT_FALSE(b->HasGrad());
  EXPECT_FALSE(w->HasGrad());
  EXPECT_THAT(Values(x->Grad()), ElementsAre(1, 2, 3, 4, 4, 6));

  const auto lw = Col<double>({1, 1});
  lw->SetRequiresGrad(true);
  RowLayerNorm norm(M<double>(1, 2, {1, 3}), lw, Col<double>({0, 0}), S<double>(0));
  Fwd(norm);
  // With eps 0 the row [1, 3] normalizes to [−1, 1], so w's share is gy times it: [1·(−1), 2·1] =
  // [−1, 2].
  ASSERT_TRUE(norm.Backward(M<double>(1, 2, {1, 2})).ok());
  EXPECT_THAT(Values(lw->Grad()), ElementsAre(-1, 2));
  EXPECT_FALSE(norm.x->HasGrad());
  EXPECT_FALSE(norm.b->HasGrad());
}

TEST(RowsGradientTest, ShapeErrors) {
  const auto x = M<double>(2, 3, {1, 2, 3, 4, 5, 6});
  x->SetRequiresGrad(true);
  const auto w = M<double>(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const auto c3 = Col<double>({1, 2, 3});
  const auto g23 = M<double>(2, 3, {1, 1, 1, 1, 1, 1});
  const auto g32 = M<double>(3, 2, {1, 1, 1, 1, 1, 1});
  struct Case {
    const char* name;
    std::shared_ptr<AutoGradFunction> op;
    TensorPtr gy;
  };
  // The outputs are RowAffine 2x4, Transpose 3x2, RowSoftmax and RowLayerNorm 2x3, ConcatCols 2x6
  // and RowView 3x1, and no gradient below matches its operator's output.
  const Case cases[] = {
      {"RowAffine", NewRowAffine(nullptr, w, x), g23},
      {"Transpose", NewTranspose(x), g23},
      {"RowSoftmax", NewRowSoftmax(x), g32},
      {"RowLayerNorm", NewRowLayerNorm(x, c3, c3, S<double>(0)), g32},
      {"ConcatCols", NewConcatCols({x, x}), g23},
      {"RowView", NewRowView(x, 1), Col<double>({1, 2})},
  };
  for (const Case& c : cases) {
    // Forward runs first; Backward must then refuse the gradient with a status, and x must get no
    // share.
    Fwd(*c.op);
    const common::Status st = c.op->Backward(c.gy);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), "fn: matrices have incompatible dimensions") << c.name;
  }
  EXPECT_FALSE(x->HasGrad());
}

TEST(RowsOperandsTest, ListTheOperandsInFieldOrder) {
  const auto a = Col<double>({1});
  const auto b = Col<double>({2});
  const auto c = Col<double>({3});
  const auto d = Col<double>({4});
  EXPECT_THAT(NewRowAffine(a, b, c)->Operands(), ElementsAre(a, b, c));
  // A null bias keeps its place as a null first operand.
  EXPECT_THAT(NewRowAffine(nullptr, b, c)->Operands(), ElementsAre(nullptr, b, c));
  EXPECT_THAT(NewRowLayerNorm(a, b, c, d)->Operands(), ElementsAre(a, b, c, d));
  EXPECT_THAT(NewConcatCols({c, a})->Operands(), ElementsAre(c, a));
  EXPECT_THAT(NewRowView(b, 0)->Operands(), ElementsAre(b));
}

TEST(RowsForwardErrorsTest, EmptyConcatCols) {
  // An empty list is a returned error, not a stop.
  auto r = NewConcatCols({})->Forward();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fn: no matrices to concatenate");
}

TEST(RowsDeathTest, ShapeMismatchesAndRowsOutOfRangeStop) {
  const auto x = M<double>(2, 3, {1, 2, 3, 4, 5, 6});
  // x has 3 columns and the second matrix has 2, so MulNT stops with code 2.
  EXPECT_EXIT(MulNT(*x, *M<double>(2, 2, {1, 2, 3, 4})), testing::ExitedWithCode(2),
              "mat: matrices have incompatible dimensions");
  // w has 2 columns, but each row of x has 3.
  EXPECT_EXIT((void)NewRowAffine(nullptr, M<double>(2, 2, {1, 2, 3, 4}), x)->Forward(),
              testing::ExitedWithCode(2), "fn: matrices have incompatible dimensions");
  // A 2-element bias against the 3 rows of w.
  EXPECT_EXIT((void)NewRowAffine(Col<double>({1, 2}), Varied<double>(3, 3, 0), x)->Forward(),
              testing::ExitedWithCode(2), "fn: matrices have incompatible dimensions");
  // w has 2 entries and b has 3, against rows of 3.
  EXPECT_EXIT((void)NewRowLayerNorm(x, Col<double>({1, 2}), Col<double>({1, 2, 3}), S<double>(0))
                  ->Forward(),
              testing::ExitedWithCode(2), "fn: matrices have incompatible dimensions");
  // x has 2 rows and the column has 3.
  EXPECT_EXIT((void)NewConcatCols({x, Col<double>({1, 2, 3})})->Forward(),
              testing::ExitedWithCode(2), "fn: matrices have incompatible dimensions");
  // x has rows 0 and 1 only, so both 2 and −1 are out of range.
  EXPECT_EXIT((void)NewRowView(x, 2)->Forward(), testing::ExitedWithCode(2), "fn: row out of range");
  EXPECT_EXIT((void)NewRowView(x, -1)->Forward(), testing::ExitedWithCode(2),
              "fn: row out of range");
}

}  // namespace
}  // namespace mirel::mat::gradfn
