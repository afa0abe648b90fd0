// Forward rules against hand-computed values (both element widths), gradient rules against
// central differences, and the errors and stops of the gradient rules.
#include "mirel/mat/gradfn/operators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/activation.h"
#include "mirel/mat/gradfn/gradient_check.h"
#include "mirel/mat/gradfn/scalar_funcs.h"

namespace mirel::mat::gradfn {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;
using namespace gradtest;  // NOLINT: the shared test helpers

// --- Forward rules, both widths.

template <typename E>
class ForwardTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ForwardTest, Widths);

TYPED_TEST(ForwardTest, ArithmeticAndProducts) {
  using E = TypeParam;
  // Matrices are filled row by row, so a = [[1, 2], [3, 4]]; that is what makes the first entry of
  // Mul 1·5 + 2·7 = 19.
  const auto a = M<E>(2, 2, {1, 2, 3, 4});
  const auto b = M<E>(2, 2, {5, -6, 7, 0.5});
  struct Case {
    const char* name;
    std::shared_ptr<AutoGradFunction> op;
    std::vector<int> shape;
    std::vector<double> want;
  };
  // Worked cases: MulT gives the column sums of the 3x2 matrix, 1+3+5 = 9 and 2+4+6 = 12. Affine
  // adds its first operand to w·x: [1, 1] + I·[1, 2] = [2, 3]. A (w, x) pair adds a·[1, 0] = [1,
  // 3], giving [3, 6], while a pair whose x is null leaves [2, 3]. Softmax of a 1x2 row comes back
  // as a 2x1 column, and equal inputs of 1000 give 0.5 each without overflow.
  const Case cases[] = {
      {"Add", NewAdd(a, b), {2, 2}, {6, -4, 10, 4.5}},
      {"AddScalar", NewAddScalar(a, S<E>(0.5)), {2, 2}, {1.5, 2.5, 3.5, 4.5}},
      {"SubScalar", NewSubScalar(a, S<E>(1)), {2, 2}, {0, 1, 2, 3}},
      {"ProdScalar", NewProdScalar(a, S<E>(-2)), {2, 2}, {-2, -4, -6, -8}},
      {"DivScalar", NewDivScalar(Col<E>({2, 4}), S<E>(4)), {2, 1}, {0.5, 1}},
      {"Prod", NewProd(a, b), {2, 2}, {5, -12, 21, 2}},
      {"Square", NewSquare(b), {2, 2}, {25, 36, 49, 0.25}},
      {"Max", NewMax(Col<E>({1, 5}), Col<E>({3, 5})), {2, 1}, {3, 5}},
      {"Mul", NewMul(a, b), {2, 2}, {19, -5, 43, -16}},
      {"Mul by a column", NewMul(a, Col<E>({1, -1})), {2, 1}, {-1, -1}},
      {"MulT", NewMulT(M<E>(3, 2, {1, 2, 3, 4, 5, 6}), Col<E>({1, 1, 1})), {2, 1}, {9, 12}},
      {"Affine",
       NewAffine(Col<E>({1, 1}), M<E>(2, 2, {1, 0, 0, 1}), Col<E>({1, 2})),
       {2, 1},
       {2, 3}},
      {"Affine drops a pair without x",
       NewAffine(Col<E>({1, 1}), M<E>(2, 2, {1, 0, 0, 1}), Col<E>({1, 2}),
                 {M<E>(2, 2, {9, 9, 9, 9}), nullptr}),
       {2, 1},
       {2, 3}},
      {"Affine with a pair",
       NewAffine(Col<E>({1, 1}), M<E>(2, 2, {1, 0, 0, 1}), Col<E>({1, 2}), {a, Col<E>({1, 0})}),
       {2, 1},
       {3, 6}},
      {"Copy", NewCopy(b), {2, 2}, {5, -6, 7, 0.5}},
      {"Log", NewLog(Col<E>({1, std::exp(2.0)})), {2, 1}, {0, 2}},
      {"Sqrt", NewSqrt(Col<E>({4, 2.25})), {2, 1}, {2, 1.5}},
      {"ReduceMean", NewReduceMean(Col<E>({1, 2, 3, 6})), {1, 1}, {3}},
      {"Softmax", NewSoftmax(M<E>(1, 2, {1000, 1000})), {2, 1}, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    // A null output ends this case before ShapeOf and Values read it.
    const TensorPtr y = Fwd(*c.op);
    ASSERT_NE(y, nullptr) << c.name;
    // The output keeps the operands' width: 32 bits when E is float, 64 when it is double.
    EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8) << c.name;
    EXPECT_EQ(ShapeOf(y), c.shape) << c.name;
    // The 1e-5 tolerance absorbs float rounding, e.g. exp(2) rounded to a float before Log reads
    // it.
    EXPECT_THAT(Values(y), Pointwise(DoubleNear(1e-5), c.want)) << c.name;
  }
}

TYPED_TEST(ForwardTest, ShapeOperators) {
  using E = TypeParam;
  const auto x = M<E>(2, 3, {1, 2, 3, 4, 5, 6});

  // The index is (row, column) into the row-major 2x3 x, so {1, 2} picks 6; the index itself is
  // not listed among the operands, only x.
  At at(x, {1, 2});
  EXPECT_THAT(Values(Fwd(at)), ElementsAre(6));
  EXPECT_THAT(at.Operands(), ElementsAre(x));

  // Each appended operand adds one row from its values alone: the 1x3 row and the 3x1 column both
  // become rows, so the result is 4x3.
  AppendRows app(x, {M<E>(1, 3, {7, 8, 9}), Col<E>({10, 11, 12})});
  const TensorPtr y = Fwd(app);
  EXPECT_EQ(ShapeOf(y), (std::vector<int>{4, 3}));
  EXPECT_THAT(Values(y), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));

  // Concat joins the two columns into one 5x1 column and records the length in ySize; Backward
  // checks the gradient against it and refuses a 4-element gradient with a status rather than a
  // stop.
  Concat concat({Col<E>({1, 2}), Col<E>({3, 4, 5})});
  const TensorPtr c = Fwd(concat);
  EXPECT_EQ(ShapeOf(c), (std::vector<int>{5, 1}));
  EXPECT_THAT(Values(c), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(concat.ySize, 5);
  const auto status = concat.Backward(Col<E>({1, 1, 1, 1}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "fn: vectors with not compatible size: 5 != 4");

  // Stack makes each operand a row, whether it is given as a 2x1 column or a 1x2 row, so the
  // result is 2x2.
  Stack stack({Col<E>({1, 2}), M<E>(1, 2, {3, 4})});
  const TensorPtr s = Fwd(stack);
  EXPECT_EQ(ShapeOf(s), (std::vector<int>{2, 2}));
  EXPECT_THAT(Values(s), ElementsAre(1, 2, 3, 4));
}

TYPED_TEST(ForwardTest, SparseMax) {
  using E = TypeParam;
  struct Case {
    std::vector<double> in;
    std::vector<double> want;
  };
  // For [0.3, 0.1] the shift is (0.3 + 0.1 − 1) / 2 = −0.3, so both values rise by 0.3 to [0.6,
  // 0.4]. For [1, 0, −1] only the 1 stays in the support, with shift 0, and the rest become 0. For
  // [−3, −1, −2] the shift is −1 − 1 = −2, so −1 becomes 1.
  const Case cases[] = {
      {{1, 0, -1}, {1, 0, 0}},
      {{0.5, 0.5}, {0.5, 0.5}},
      // No upper clip: the projection's values are kept even above the input's largest value.
      {{0.3, 0.1}, {0.6, 0.4}},
      {{-3, -1, -2}, {0, 1, 0}},
      {{0.1, 0.2, 0.3}, {0.7 / 3, 1.0 / 3, 1.3 / 3}},
  };
  for (const Case& c : cases) {
    SparseMax op(Col<E>(c.in));
    const TensorPtr y = Fwd(op);
    EXPECT_THAT(Values(y), Pointwise(DoubleNear(1e-6), c.want)) << ::testing::PrintToString(c.in);
    // The operator keeps its output in y, the same pointer Fwd returned.
    EXPECT_EQ(op.y, y);
  }
}

TYPED_TEST(ForwardTest, Activations) {
  using E = TypeParam;
  // NaN inputs are paired with a wanted 0 below, and DoubleNear fails on a NaN output, so these
  // parameterized rules must turn a NaN element into 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::shared_ptr<AutoGradFunction> op;
    std::vector<double> want;
  };
  const auto x = Col<E>({-1, 0, 1});
  // Parameter order, as the values show: SELU(x, 2, 3) scales positives by 3 (1 → 3) and negatives
  // by 2·3 (−1 → 6(e⁻¹ − 1)). CELU with 2 gives 2(exp(−2/2) − 1) for −2. Threshold replaces 0.5,
  // which is not above 0.5, by 7 and keeps 0.6. SoftShrink with 0.5 gives 0 for 0.5 and 0.5 for 1.
  // HardSigmoid reaches 1 at 2.5 and 0 at −2.5.
  const Case cases[] = {
      {"HardSigmoid", NewHardSigmoid(Col<E>({2.5, -2.5, 3})), {1, 0, 1}},
      {"GELU", NewGELU(Col<E>({1, -1})), {0.8411920, -0.1588080}},
      {"ReLU", NewReLU(x), {0, 0, 1}},
      {"Tanh", NewTanh(x), {std::tanh(-1.0), 0, std::tanh(1.0)}},
      {"Tan", NewTan(x), {std::tan(-1.0), 0, std::tan(1.0)}},
      {"HardTanh", NewHardTanh(Col<E>({-2, 0.5, 2})), {-1, 0.5, 1}},
      {"Mish", NewMish(Col<E>({0})), {0}},
      {"Softsign", NewSoftsign(x), {-0.5, 0, 0.5}},
      {"Sigmoid", NewSigmoid(Col<E>({0})), {0.5}},
      {"Swish", NewSwish(x), {-1 / (1 + std::exp(1.0)), 0, 1 / (1 + std::exp(-1.0))}},
      {"SiLU", NewSiLU(x), {-1 / (1 + std::exp(1.0)), 0, 1 / (1 + std::exp(-1.0))}},
      {"SwishB", NewSwishB(x, S<E>(2)), {-1 / (1 + std::exp(2.0)), 0, 1 / (1 + std::exp(-2.0))}},
      {"ELU", NewELU(Col<E>({-1, 2, nan}), S<E>(1)), {std::exp(-1.0) - 1, 2, 0}},
      {"CELU", NewCELU(Col<E>({-2, 2, nan}), S<E>(2)), {2 * (std::exp(-1.0) - 1), 2, 0}},
      {"LeakyReLU", NewLeakyReLU(Col<E>({-2, 2, nan}), S<E>(0.5)), {-1, 2, 0}},
      {"SoftShrink", NewSoftShrink(Col<E>({0.5, 1, nan}), S<E>(0.5)), {0, 0.5, 0}},
      {"Threshold", NewThreshold(Col<E>({0.5, 0.6, nan}), S<E>(0.5), S<E>(7)), {7, 0.6, 0}},
      {"SoftPlus", NewSoftPlus(Col<E>({0, 30, nan}), S<E>(1), S<E>(20)), {std::log(2.0), 30, 0}},
      {"SELU", NewSELU(Col<E>({1, -1, nan}), S<E>(2), S<E>(3)), {3, 6 * (std::exp(-1.0) - 1), 0}},
  };
  for (const Case& c : cases) {
    const TensorPtr y = Fwd(*c.op);
    ASSERT_NE(y, nullptr) << c.name;
    EXPECT_EQ(y->Data().BitSize(), sizeof(E) * 8) << c.name;
    // The 1e-6 tolerance is tight enough to tell float results apart but allows their rounding.
    EXPECT_THAT(Values(y), Pointwise(DoubleNear(1e-6), c.want)) << c.name;
  }
}

// The 32-bit GELU takes the vector kernel: its values must be those of applying the scalar
// function value by value, bit for bit, in a matrix of any shape (the kernel's blocks of four and
// the rest), over the whole useful range and the special values.
TEST(GELUForwardTest, Width32EqualsTheScalarFunctionApplied) {
  std::vector<double> v;
  // 2601 points from −13 to 13 in steps of 0.01, each nudged by i·1e-7 so few land on exact
  // hundredths; i = 100 gives 1.00001.
  for (int i = -1300; i <= 1300; ++i) v.push_back(i / 100.0 + i * 1e-7);
  const double inf = std::numeric_limits<double>::infinity();
  // Signed zeros, infinities, NaN, magnitudes near the float maximum (3e38 is still finite as a
  // float) and subnormals (1e-40 lies below the smallest normal float).
  for (double s : {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 3e38, -3e38,
                   1e-40, -1e-40}) {
    v.push_back(s);
  }
  // 2601 + 9 = 2610 values fill 3 rows of 870 columns exactly, so the resize drops nothing here;
  // 2610 and 870 both leave 2 over after full groups of four.
  const int rows = 3, cols = static_cast<int>(v.size()) / 3;
  v.resize(static_cast<std::size_t>(rows * cols));
  const MatrixPtr x = M<float>(rows, cols, v);
  GELU op(x);
  const TensorPtr y = Fwd(op);
  ASSERT_NE(y, nullptr);
  EXPECT_THAT(y->Shape(), ElementsAre(rows, cols));
  ASSERT_EQ(y->Data().BitSize(), 32);
  const std::vector<float> got = y->Data().F32().ToVector();
  // The reference applies scalar::GELU to each value in double and stores the result back at the
  // matrix's 32-bit width, which is the rounding the kernel must match.
  const std::vector<float> want =
      x->Apply([](int, int, double a) { return scalar::GELU(a); })->Data().F32().ToVector();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is matched by kind only, since its bits may differ; every other value must match bit for
    // bit, so +0 and −0 count as different.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "GELU(" << v[i] << ")";
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
          << "GELU(" << v[i] << ") = " << got[i] << ", want " << want[i];
    }
  }
}

// Square lists its one operand twice, once per factor, and an operand passed twice, as a in
// Affine, appears twice; Concat keeps the order it was given.
TEST(OperandsTest, ListTheOperandsInFieldOrder) {
  const auto a = Col<double>({1});
  const auto b = Col<double>({2});
  const auto c = Col<double>({3});
  const auto d = Col<double>({4});
  EXPECT_THAT(NewAffine(a, b, c, {d, a})->Operands(), ElementsAre(a, b, c, d, a));
  EXPECT_THAT(NewAppendRows(a, {b, c})->Operands(), ElementsAre(a, b, c));
  EXPECT_THAT(NewSquare(a)->Operands(), ElementsAre(a, a));
  EXPECT_THAT(NewSELU(a, b, c)->Operands(), ElementsAre(a, b, c));
  EXPECT_THAT(NewSoftPlus(a, b, c)->Operands(), ElementsAre(a, b, c));
  EXPECT_THAT(NewThreshold(a, b, c)->Operands(), ElementsAre(a, b, c));
  EXPECT_THAT(NewSwishB(a, b)->Operands(), ElementsAre(a, b));
  EXPECT_THAT(NewConcat({c, b})->Operands(), ElementsAre(c, b));
}

// Empty lists are reported through the status Forward returns, not by stopping.
TEST(ForwardErrorsTest, EmptyConcatAndStack) {
  auto c = NewConcat({})->Forward();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "fn: no vectors to concatenate");
  auto s = NewStack({})->Forward();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "fn: Stack has no operands");
}

// --- Gradient rules against central differences (64-bit).

TEST(GradientTest, MatchesFiniteDifferences) {
  // v6 and w6 mix signs; pos6 holds the absolute values of v6, for Log and Sqrt, which need
  // positive inputs.
  const std::vector<double> v6 = {0.4, -1.3, 0.9, 2.1, -0.7, 1.6};
  const std::vector<double> w6 = {1.1, 0.2, -0.8, -0.5, 1.7, 0.6};
  const std::vector<double> pos6 = {0.4, 1.3, 0.9, 2.1, 0.7, 1.6};
  // The pairs are (rows, cols): m23 is 2x3, c3 a 3-element column, s11 a scalar.
  const std::pair<int, int> m23{2, 3}, c3{3, 1}, c2{2, 1}, s11{1, 1}, m32{3, 2};
  // Each case gives its operands' shapes and values, a builder for the operator, one flag per
  // operand (false for the scalar parameters of CELU, ELU, LeakyReLU, SoftShrink, SELU, SoftPlus
  // and Threshold) and, for GELU, a tolerance of 1e-5.
  const std::vector<GradCase> cases = {
      {"Add", {{m23, v6}, {m23, w6}}, Binary<Add>(), {true, true}},
      {"AddScalar", {{m23, v6}, {s11, {0.7}}}, Binary<AddScalar>(), {true, true}},
      {"SubScalar", {{m23, v6}, {s11, {0.7}}}, Binary<SubScalar>(), {true, true}},
      {"ProdScalar", {{m23, v6}, {s11, {-1.4}}}, Binary<ProdScalar>(), {true, true}},
      {"DivScalar", {{m23, v6}, {s11, {1.9}}}, Binary<DivScalar>(), {true, true}},
      {"Prod", {{m23, v6}, {m23, w6}}, Binary<Prod>(), {true, true}},
      {"Square", {{m23, v6}}, [](const auto& x) { return NewSquare(x[0]); }, {true}},
      {"Max", {{m23, v6}, {m23, w6}}, Binary<Max>(), {true, true}},
      {"Mul", {{m23, v6}, {m32, w6}}, Binary<Mul>(), {true, true}},
      {"Mul by a column", {{m32, v6}, {c2, {0.3, -1.2}}}, Binary<Mul>(), {true, true}},
      {"MulT", {{m32, v6}, {c3, {0.3, -1.2, 0.8}}}, Binary<MulT>(), {true, true}},
      {"Affine",
       {{c2, {0.1, -0.2}},
        {m23, v6},
        {c3, {0.5, 1.5, -1}},
        {{2, 2}, {1, 2, 3, 4}},
        {c2, {-0.6, 0.25}}},
       [](const auto& x) {
         // Operands in order: bias (2x1), w (2x3), x (3x1) and one (w, x) pair (2x2 by 2x1). All
         // terms are 2x1, so they sum to a 2x1 result.
         return NewAffine(x[0], x[1], x[2], {x[3], x[4]});
       },
       {true, true, true, true, true}},
      {"Affine with many columns",
       {{{2, 2}, {0.1, -0.2, 0.3, 0.4}}, {m23, v6}, {m32, w6}},
       [](const auto& x) { return NewAffine(x[0], x[1], x[2]); },
       {true, true, true}},
      {"At",
       {{m23, v6}},
       [](const auto& x) {
         return NewAt(x[0], {1, 2});
       },
       {true}},
      {"AppendRows",
       {{m23, v6}, {{1, 3}, {1, 2, 3}}, {{1, 3}, {4, 5, 6}}},
       [](const auto& x) {
         // A 2x3 matrix plus two 1x3 rows gives a 4x3 result.
         return NewAppendRows(x[0], {x[1], x[2]});
       },
       {true, true, true}},
      {"Concat",
       {{c2, {1, 2}}, {c3, {3, 4, 5}}},
       [](const auto& x) {
         return NewConcat({x[0], x[1]});
       },
       {true, true}},
      {"Stack",
       {{c3, {1, 2, 3}}, {{1, 3}, {4, 5, 6}}},
       [](const auto& x) {
         // A 3x1 column and a 1x3 row both become rows of a 2x3 result.
         return NewStack({x[0], x[1]});
       },
       {true, true}},
      {"Copy", {{m23, v6}}, Unary<Copy>(), {true}},
      {"Log", {{m23, pos6}}, Unary<Log>(), {true}},
      {"Sqrt", {{m23, pos6}}, Unary<Sqrt>(), {true}},
      {"ReduceMean", {{m23, v6}}, Unary<ReduceMean>(), {true}},
      {"Softmax", {{c3, {0.2, -1.1, 0.7}}}, Unary<Softmax>(), {true}},
      {"SparseMax", {{c3, {0.2, -1.1, 0.7}}}, Unary<SparseMax>(), {true}},
      {"Tan", {{m23, {0.4, -1.3, 0.9, 1.1, -0.7, 0.3}}}, Unary<Tan>(), {true}},
      {"Tanh", {{m23, v6}}, Unary<Tanh>(), {true}},
      {"GELU", {{m23, v6}}, Unary<GELU>(), {true}, 1e-5},
      {"HardSigmoid", {{m23, v6}}, Unary<HardSigmoid>(), {true}},
      {"HardTanh", {{m23, {0.4, -1.3, 0.9, 2.1, -0.7, 0.6}}}, Unary<HardTanh>(), {true}},
      {"ReLU", {{m23, v6}}, Unary<ReLU>(), {true}},
      {"Mish", {{m23, v6}}, Unary<Mish>(), {true}},
      {"Softsign", {{m23, v6}}, Unary<Softsign>(), {true}},
      {"Sigmoid", {{m23, v6}}, Unary<Sigmoid>(), {true}},
      {"Swish", {{m23, v6}}, Unary<Swish>(), {true}},
      {"SwishB", {{m23, v6}, {s11, {1.3}}}, Binary<SwishB>(), {true, true}},
      {"CELU", {{m23, v6}, {s11, {1.5}}}, Binary<CELU>(), {true, false}},
      {"ELU", {{m23, v6}, {s11, {0.7}}}, Binary<ELU>(), {true, false}},
      {"LeakyReLU", {{m23, v6}, {s11, {0.1}}}, Binary<LeakyReLU>(), {true, false}},
      {"SoftShrink", {{m23, v6}, {s11, {0.3}}}, Binary<SoftShrink>(), {true, false}},
      {"SELU", {{m23, v6}, {s11, {1.67}}, {s11, {1.05}}}, Ternary<SELU>(), {true, false, false}},
      {"SoftPlus", {{m23, v6}, {s11, {2}}, {s11, {1}}}, Ternary<SoftPlus>(), {true, false, false}},
      {"Threshold",
       {{m23, v6}, {s11, {0.2}}, {s11, {5}}},
       Ternary<Threshold>(),
       {true, false, false}},
  };
  for (const GradCase& c : cases) CheckGradient(c);
}

TEST(GradientTest, HandComputedShares) {
  // Max: equal values give neither side anything.
  auto x1 = Col<double>({1, 5});
  auto x2 = Col<double>({3, 5});
  x1->SetRequiresGrad(true);
  x2->SetRequiresGrad(true);
  // At index 0, 3 > 1, so x2 takes the 7; at index 1 the tie 5 = 5 sends the 9 to neither side.
  ASSERT_TRUE(NewMax(x1, x2)->Backward(Col<double>({7, 9})).ok());
  EXPECT_THAT(Values(x1->Grad()), ElementsAre(0, 0));
  EXPECT_THAT(Values(x2->Grad()), ElementsAre(7, 0));

  // Softmax at y = [0.5, 0.5].
  auto x = Col<double>({0, 0});
  x->SetRequiresGrad(true);
  Softmax softmax(x);
  // The forward pass runs first, giving y = [0.5, 0.5]. The share is y_i(gy_i − Σ y_j gy_j): 0.5(1
  // − 0.5) = 0.25 and 0.5(0 − 0.5) = −0.25.
  Fwd(softmax);
  ASSERT_TRUE(softmax.Backward(Col<double>({1, 0})).ok());
  EXPECT_THAT(Values(x->Grad()), ElementsAre(0.25, -0.25));

  // ReduceMean spreads the gradient evenly.
  auto r = Col<float>({1, 2, 3, 6});
  r->SetRequiresGrad(true);
  // The scalar gradient 2 is divided among 4 elements, 2 / 4 = 0.5 each, and the share stays at
  // the operand's 32-bit width.
  ASSERT_TRUE(NewReduceMean(r)->Backward(S<float>(2)).ok());
  EXPECT_THAT(Values(r->Grad()), ElementsAre(0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(r->Grad()->Data().BitSize(), 32);

  // Square delivers both shares to its one operand: 2 x gy.
  auto q = Col<double>({3, -2});
  q->SetRequiresGrad(true);
  // The share is 2·x·gy: 2·3·1 = 6 and 2·(−2)·1 = −4.
  ASSERT_TRUE(NewSquare(q)->Backward(Col<double>({1, 1})).ok());
  EXPECT_THAT(Values(q->Grad()), ElementsAre(6, -4));

  // Copy gives its share without asking whether the operand requires a gradient.
  auto c = Col<double>({1, 2});
  ASSERT_TRUE(NewCopy(c)->Backward(Col<double>({4, 5})).ok());
  EXPECT_THAT(Values(c->Grad()), ElementsAre(4, 5));
}

TEST(GradientTest, OperandsWithoutRequiresGradGetNothing) {
  auto a = Col<double>({1, 2});
  auto b = Col<double>({3, 4});
  b->SetRequiresGrad(true);
  // b's share is gy times a, [1·1, 1·2]; a does not require a gradient, so none is made for it.
  ASSERT_TRUE(NewProd(a, b)->Backward(Col<double>({1, 1})).ok());
  EXPECT_FALSE(a->HasGrad());
  EXPECT_THAT(Values(b->Grad()), ElementsAre(1, 2));
}

TEST(GradientTest, ShapeErrors) {
  const auto a = M<double>(2, 2, {1, 2, 3, 4});
  a->SetRequiresGrad(true);
  const auto gy3 = Col<double>({1, 2, 3});
  struct Case {
    const char* name;
    std::shared_ptr<AutoGradFunction> op;
    TensorPtr gy;
    const char* want;
  };
  // Most gradients here have 3 elements against a 2x2 operator. MulT of the 2x2 a by a 2-element
  // column has a 2x1 output, and Stack of one 2-element column gives a single row, so both refuse
  // a 2x2 gradient. ReduceMean refuses anything but a scalar.
  const Case cases[] = {
      {"Add", NewAdd(a, a), gy3, "fn: matrices have incompatible dimensions"},
      {"AddScalar", NewAddScalar(a, S<double>(1)), gy3,
       "fn: matrices have incompatible dimensions"},
      {"Prod", NewProd(a, a), gy3, "fn: matrices have incompatible dimensions"},
      {"Mul", NewMul(a, a), gy3, "fn: matrices with not compatible size"},
      {"MulT with many columns", NewMulT(a, Col<double>({1, 1})), M<double>(2, 2, {1, 2, 3, 4}),
       "fn: matrices with not compatible size"},
      {"Stack", NewStack({Col<double>({1, 2})}), M<double>(2, 2, {1, 2, 3, 4}),
       "fn: matrices with not compatible size"},
      {"ReduceMean", NewReduceMean(a), Col<double>({1, 2}), "fn: the gradient had to be a scalar"},
      {"Log", NewLog(a), gy3, "fn: matrices have incompatible dimensions"},
      {"ELU", NewELU(a, S<double>(1)), gy3, "fn: matrices have incompatible dimensions"},
      {"Sigmoid", NewSigmoid(a), gy3, "fn: matrices have incompatible dimensions"},
  };
  for (const Case& c : cases) {
    const common::Status st = c.op->Backward(c.gy);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // a requires a gradient, yet none of the refused rules left one on it.
  EXPECT_FALSE(a->HasGrad());
}

TEST(GradientDeathTest, StopsOnBrokenInvariants) {
  const auto a = M<double>(2, 2, {1, 2, 3, 4});
  const auto gy3 = Col<double>({1, 2, 3});
  // Broken invariants end the process with code 2 instead of returning a status. Three extra
  // operands cannot form (w, x) pairs, and this stop comes at construction, before any pass.
  EXPECT_EXIT(NewAffine(a, a, a, {a, a, a}), testing::ExitedWithCode(2),
              "mat: affine function: invalid list of additional \\(w, x\\) pairs");
  // Unlike the rules in ShapeErrors, DivScalar and Affine stop on a wrongly shaped gradient
  // instead of returning a status.
  EXPECT_EXIT((void)NewDivScalar(a, S<double>(2))->Backward(gy3), testing::ExitedWithCode(2),
              "fn: matrices have incompatible dimensions");
  EXPECT_EXIT((void)NewAffine(Col<double>({1, 1}), a, Col<double>({1, 1}))->Backward(gy3),
              testing::ExitedWithCode(2), "fn: matrices have incompatible dimensions");
  const auto neg = Col<double>({-1, 2});
  neg->SetRequiresGrad(true);
  // Log's gradient stops on an operand holding a negative value, here −1.
  EXPECT_EXIT((void)NewLog(neg)->Backward(Col<double>({1, 1})), testing::ExitedWithCode(2),
              "ag: invalid log for negative values");
}

}  // namespace
}  // namespace mirel::mat::gradfn
