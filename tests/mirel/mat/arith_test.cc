// Arithmetic, reductions, products and callbacks of Dense.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mirel/mat/asm64/asm64.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/matfuncs/matfuncs.h"
#include "mirel/mat/test_util.h"

namespace mirel::mat {
namespace {

using testing_util::M;
using testing_util::PanicLine;
using testing_util::ShapeOf;
using testing_util::Values;
using V = std::vector<double>;
using S = std::vector<int>;

// Expected values are doubles even for float matrices. NaN entries go through ExpectSameValues,
// because NaN never compares equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Element-wise equality that lets NaN match NaN.
void ExpectSameValues(const V& got, const V& want, const std::string& name) {
  // A size mismatch stops the helper here, so the loop never indexes past the end of either list.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is checked by kind because NaN == NaN is false. Every other entry uses ==, under which
    // -0 and +0 count as equal.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << name << " [" << i << "]";
    } else {
      EXPECT_EQ(got[i], want[i]) << name << " [" << i << "]";
    }
  }
}

// Each TYPED_TEST below runs once with float elements and once with double.
template <typename E>
class ArithTest : public testing::Test {};
using Widths = testing::Types<float, double>;
TYPED_TEST_SUITE(ArithTest, Widths);

TYPED_TEST(ArithTest, ElementWise) {
  using E = TypeParam;
  auto a = M<E>(2, 2, {1, -4, 9, 0.5});
  auto b = M<double>(2, 2, {2, 2, -3, 0.25});  // the other width is converted first
  struct Case {
    const char* name;
    std::function<MatrixPtr()> op;
    V want;
  };
  // Expectations are row-major. Worked for Div: 1/2 = 0.5, -4/2 = -2, 9/-3 = -3 and 0.5/0.25 = 2.
  // Sqrt of -4 gives NaN, and sqrt(0.5) is taken at width E, so the float run compares against the
  // float-rounded root.
  const Case cases[] = {
      {"Add", [&] { return a->Add(*b); }, {3, -2, 6, 0.75}},
      {"Sub", [&] { return a->Sub(*b); }, {-1, -6, 12, 0.25}},
      {"Div", [&] { return a->Div(*b); }, {0.5, -2, -3, 2}},
      {"Prod", [&] { return a->Prod(*b); }, {2, -8, -27, 0.125}},
      {"Maximum", [&] { return a->Maximum(*b); }, {2, 2, 9, 0.5}},
      {"Minimum", [&] { return a->Minimum(*b); }, {1, -4, -3, 0.25}},
      {"AddScalar", [&] { return a->AddScalar(1.5); }, {2.5, -2.5, 10.5, 2}},
      {"SubScalar", [&] { return a->SubScalar(0.5); }, {0.5, -4.5, 8.5, 0}},
      {"ProdScalar", [&] { return a->ProdScalar(-2); }, {-2, 8, -18, -1}},
      {"Abs", [&] { return a->Abs(); }, {1, 4, 9, 0.5}},
      {"Sqrt", [&] { return a->Sqrt(); }, {1, kNaN, 3, std::sqrt(static_cast<E>(0.5))}},
      {"Pow", [&] { return a->Pow(2); }, {1, 16, 81, 0.25}},
      {"Div by zero",
       [&] {
         // Signs follow IEEE rules: a positive value over 0 gives +inf, and -4 over 0 gives -inf.
         return a->Div(*M<E>(2, 2, {0, 0, 0, 0}));
       },
       {kInf, -kInf, kInf, kInf}},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    EXPECT_EQ(ShapeOf(*r), (S{2, 2})) << c.name;
    // BitSize must match E, so mixing in the double b never widens a float result.
    EXPECT_EQ(r->Data().BitSize(), static_cast<int>(sizeof(E) * 8)) << c.name;
    ExpectSameValues(Values(*r), c.want, c.name);
  }
  // None of the operations above may write into a.
  ExpectSameValues(Values(*a), {1, -4, 9, 0.5}, "receiver unchanged");

  // A result owns its shape.
  auto sum = a->Add(*a);
  // Transposing and reshaping the sum must leave a's 2x2 shape alone, so a result shares no shape
  // state with its operands.
  sum->TransposeInPlace();
  sum->ReshapeInPlace({1, 4});
  EXPECT_EQ(ShapeOf(*a), (S{2, 2}));
}

TYPED_TEST(ArithTest, InPlaceFormsWriteTheReceiver) {
  using E = TypeParam;
  struct Case {
    const char* name;
    std::function<MatrixPtr(Matrix&)> op;
    V want;
  };
  // The operand is float for both widths, and each receiver starts at {1, 2, 3}. Worked for
  // DivInPlace: 1/2, 2/4 and 3/8 = 0.375. ProdMatrixScalarInPlace overwrites the receiver with
  // other times 3, so the receiver's old values drop out.
  auto other = M<float>(1, 3, {2, 4, 8});
  const Case cases[] = {
      {"AddInPlace", [&](Matrix& m) { return m.AddInPlace(*other); }, {3, 6, 11}},
      {"SubInPlace", [&](Matrix& m) { return m.SubInPlace(*other); }, {-1, -2, -5}},
      {"DivInPlace", [&](Matrix& m) { return m.DivInPlace(*other); }, {0.5, 0.5, 0.375}},
      {"ProdInPlace", [&](Matrix& m) { return m.ProdInPlace(*other); }, {2, 8, 24}},
      {"AddScalarInPlace", [&](Matrix& m) { return m.AddScalarInPlace(-1); }, {0, 1, 2}},
      {"SubScalarInPlace", [&](Matrix& m) { return m.SubScalarInPlace(-1); }, {2, 3, 4}},
      {"ProdScalarInPlace", [&](Matrix& m) { return m.ProdScalarInPlace(0.5); }, {0.5, 1, 1.5}},
      {"ProdMatrixScalarInPlace",
       [&](Matrix& m) { return m.ProdMatrixScalarInPlace(*other, 3); },
       {6, 12, 24}},
      {"ClipInPlace", [&](Matrix& m) { return m.ClipInPlace(1.5, 2.5); }, {1.5, 2, 2.5}},
  };
  for (const auto& c : cases) {
    auto m = M<E>(1, 3, {1, 2, 3});
    // The data pointer is captured so the test can show the operation reused the receiver's
    // storage instead of reallocating.
    const E* before = m->data();
    auto r = c.op(*m);
    // An in-place form returns the same pointer as its receiver.
    EXPECT_EQ(r, m) << c.name;
    EXPECT_EQ(m->data(), before) << c.name;
    ExpectSameValues(Values(*m), c.want, c.name);
  }
  // Adding a matrix to itself in place reads and writes the same list.
  auto m = M<E>(1, 3, {1, 2, 3});
  // Each entry is read and written at the same index, so {1, 2, 3} becomes {2, 4, 6}.
  m->AddInPlace(*m);
  ExpectSameValues(Values(*m), {2, 4, 6}, "self add");
}

TYPED_TEST(ArithTest, RoundingAtElementWidth) {
  using E = TypeParam;
  // The scalar is converted to the element width before use: 32-bit values add the 32-bit value
  // nearest to -0.1.
  auto r = M<E>(1, 1, {1})->SubScalar(0.1);
  // For float, 0.1 is first rounded to float and negated, then added to 1 in float. F64 widens the
  // stored result, so the expectation repeats that exact sequence.
  EXPECT_EQ(r->Data().F64()[0], static_cast<double>(E(1) + (-static_cast<E>(0.1))));
  // -0 becomes +0.
  auto abs = M<E>(1, 1, {-0.0})->Abs();
  // signbit tells -0 from +0, which == cannot.
  EXPECT_FALSE(std::signbit(abs->Data().F64()[0]));
  // Pow computes in 64 bits and narrows.
  auto p = M<E>(1, 1, {3})->Pow(0.5);
  // The expected value rounds the 64-bit root of 3 once, to E.
  EXPECT_EQ(p->Data().F64()[0], static_cast<double>(static_cast<E>(std::pow(3.0, 0.5))));
}

TYPED_TEST(ArithTest, ExpLogSigmoid) {
  using E = TypeParam;
  // Nine values: a full vector block plus a scalar tail for the 32-bit road.
  V in = {-3, -1, -0.5, 0, 0.25, 1, 2, 5, 10};
  auto m = M<E>(3, 3, in);
  V exp = Values(*m->Exp());
  // Log receives magnitudes, so the negative inputs are defined and the zero at index 3 gives
  // -inf.
  V log = Values(*m->Abs()->Log());
  V sig = Values(*m->Sigmoid());
  // Exp is checked as a ratio, which is a relative error. Log and sigmoid use absolute tolerances
  // of four and two times this value.
  const double tol = std::is_same_v<E, float> ? 4e-7 : 1e-15;
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(exp[i] / std::exp(in[i]), 1, tol) << in[i];
    // The zero is skipped because EXPECT_NEAR on two -inf values sees a NaN difference and fails.
    // It is checked exactly below.
    if (in[i] != 0) {
      EXPECT_NEAR(log[i], std::log(std::abs(in[i])), 4 * tol) << in[i];
    }
    EXPECT_NEAR(sig[i], 1 / (1 + std::exp(-in[i])), 2 * tol) << in[i];
  }
  EXPECT_EQ(log[3], -kInf);
  // Sigmoid of 0 is exactly 0.5 at both widths.
  EXPECT_EQ(Values(*M<E>(1, 1, {0})->Sigmoid()), (V{0.5}));
  EXPECT_EQ(ShapeOf(*NewDense<E>(WithShape(0, 2))->Sigmoid()), (S{0, 2}));
  EXPECT_EQ(ShapeOf(*m->Exp()), (S{3, 3}));
}

TYPED_TEST(ArithTest, Reductions) {
  using E = TypeParam;
  struct Case {
    const char* name;
    std::function<MatrixPtr()> op;
    double want;
  };
  // Every reduction returns a 1x1 matrix. Max and Min give NaN only when it comes first, and a
  // later NaN leaves 1. Norm(2) of {3, -4} is sqrt(9 + 16) = 5. Norm(1) adds signed values, 3 + -4
  // = -1. Norm(0.5) of -4 is NaN. DotUnitary is 1*4 + 2*3 + 3*2 + 4*1 = 20.
  const Case cases[] = {
      {"Sum",
       [] {
         return M<E>(2, 2, {1, 2, 3, 4})->Sum();
       },
       10},
      {"Sum empty", [] { return NewDense<E>(WithShape(0, 3))->Sum(); }, 0},
      {"Max",
       [] {
         return M<E>(2, 2, {1, 7, 3, 4})->Max();
       },
       7},
      {"Max NaN first",
       [] {
         return M<E>(1, 2, {kNaN, 1})->Max();
       },
       kNaN},
      {"Max NaN later",
       [] {
         return M<E>(1, 2, {1, kNaN})->Max();
       },
       1},
      {"Min",
       [] {
         return M<E>(2, 2, {5, 7, -3, 4})->Min();
       },
       -3},
      {"Min NaN later",
       [] {
         return M<E>(1, 2, {1, kNaN})->Min();
       },
       1},
      {"Norm 2",
       [] {
         return M<E>(1, 2, {3, -4})->Norm(2);
       },
       5},
      {"Norm 1 keeps signs",
       [] {
         return M<E>(2, 1, {3, -4})->Norm(1);
       },
       -1},
      {"Norm non-integer of negative", [] { return M<E>(1, 1, {-4})->Norm(0.5); }, kNaN},
      {"DotUnitary",
       [] {
         return M<E>(2, 2, {1, 2, 3, 4})->DotUnitary(*M<double>(2, 2, {4, 3, 2, 1}));
       },
       20},
      {"DotUnitary empty",
       [] { return NewDense<E>(WithShape(0))->DotUnitary(*NewDense<E>(WithShape(0))); }, 0},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    EXPECT_EQ(ShapeOf(*r), (S{1, 1})) << c.name;
    ExpectSameValues(Values(*r), {c.want}, c.name);
  }

  // Ties go to the first index, so the two 7s give 1.
  EXPECT_EQ(M<E>(1, 3, {3, 7, 7})->ArgMax(), 1);
  // A leading NaN wins, but a NaN after the first value is passed over, so {1, NaN, 5} gives 2.
  EXPECT_EQ(M<E>(2, 1, {kNaN, 5})->ArgMax(), 0);
  EXPECT_EQ(M<E>(1, 3, {1, kNaN, 5})->ArgMax(), 2);

  auto n = M<E>(1, 2, {3, 4})->Normalize2();
  // The expected values multiply by the rounded reciprocal instead of dividing by 5, since the two
  // can differ in the last bit.
  const E inv = static_cast<E>(1.0 / 5);  // one over the norm, then a product per value
  ExpectSameValues(Values(*n), {E(3) * inv, E(4) * inv}, "Normalize2");
  auto zero = M<E>(1, 2, {0, 0});
  auto nz = zero->Normalize2();
  // A zero vector gives a new matrix of zeros, not the receiver and not NaNs from 0/0.
  EXPECT_NE(nz, zero);
  EXPECT_EQ(Values(*nz), (V{0, 0}));
}

TYPED_TEST(ArithTest, SoftmaxAndCumSum) {
  using E = TypeParam;
  // exp(1000) overflows a double, so exact halves show that the equal large inputs do not overflow
  // the result.
  auto row = M<E>(1, 2, {1000, 1000});
  auto s = row->Softmax();
  // A 1x2 row gives a 2x1 column, while the receiver keeps its shape and values.
  EXPECT_EQ(ShapeOf(*s), (S{2, 1}));
  EXPECT_EQ(Values(*s), (V{0.5, 0.5}));
  EXPECT_EQ(ShapeOf(*row), (S{1, 2}));
  EXPECT_EQ(Values(*row), (V{1000, 1000}));

  V in = {0.5, -1, 3, 2, 0, 1, -2, 4, 1.5};
  V soft = Values(*M<E>(9, 1, in)->Softmax());
  double total = 0;
  for (double x : in) total += std::exp(x);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_NEAR(soft[i], std::exp(in[i]) / total, (std::is_same_v<E, float> ? 1e-7 : 1e-15));
  }
  EXPECT_EQ(ShapeOf(*NewDense<E>(WithShape(0, 1))->Softmax()), (S{0, 1}));

  // A 1x5 row gives a 5x1 column. Worked: 1, 1+2 = 3, 3+3 = 6, 10, 15.
  auto c = M<E>(1, 5, {1, 2, 3, 4, 5})->CumSum();
  EXPECT_EQ(ShapeOf(*c), (S{5, 1}));
  EXPECT_EQ(Values(*c), (V{1, 3, 6, 10, 15}));
  EXPECT_EQ(ShapeOf(*NewDense<E>(WithShape(0, 1))->CumSum()), (S{0, 1}));
}

TYPED_TEST(ArithTest, Products) {
  using E = TypeParam;
  auto a = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  // Worked: 1*1 + 2*0 + 3*(-1) = -2 and 4 - 6 = -2.
  auto col = a->Mul(*M<E>(3, 1, {1, 0, -1}));
  EXPECT_EQ(ShapeOf(*col), (S{2, 1}));
  EXPECT_EQ(Values(*col), (V{-2, -2}));

  // Worked for the first row: 1*1 + 2*3 + 3*5 = 22 and 1*2 + 2*4 + 3*6 = 28. The second row gives
  // 49 and 64.
  auto prod = a->Mul(*M<double>(3, 2, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ShapeOf(*prod), (S{2, 2}));
  EXPECT_EQ(Values(*prod), (V{22, 28, 49, 64}));

  // An inner dimension of 0 still gives the full 2x4 outer shape, holding eight zeros.
  auto empty = NewDense<E>(WithShape(2, 0))->Mul(*NewDense<E>(WithShape(0, 4)));
  EXPECT_EQ(ShapeOf(*empty), (S{2, 4}));
  EXPECT_EQ(Values(*empty), V(8, 0));

  // Zero entries of the left matrix are skipped on the many-column road only.
  auto zl = M<E>(1, 2, {0, 1});
  // With two result columns, the 0 in zl skips the inf row and gives 1*2 and 1*3. With one column,
  // 0*inf is formed and its NaN reaches the result.
  EXPECT_EQ(Values(*zl->Mul(*M<E>(2, 2, {kInf, 1, 2, 3}))), (V{2, 3}));
  EXPECT_TRUE(std::isnan(Values(*zl->Mul(*M<E>(2, 1, {kInf, 2})))[0]));

  // MulT: the receiver transposed times a column.
  auto t = M<E>(3, 2, {1, 2, 3, 4, 5, 6})->MulT(*M<E>(3, 1, {1, 1, 1}));
  EXPECT_EQ(ShapeOf(*t), (S{2, 1}));
  EXPECT_EQ(Values(*t), (V{9, 12}));
}

TYPED_TEST(ArithTest, ProductsMatchReference) {
  using E = TypeParam;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  // Each tuple is (rows, inner, cols). The shapes with p = 1 take the matrix-times-column path.
  for (auto [m, k, p] : {std::tuple{5, 7, 1}, {17, 33, 1}, {4, 9, 6}, {13, 64, 11}, {1, 5, 3}}) {
    V av(m * k), bv(k * p);
    // Inputs are rounded to E before they are stored, so the double reference multiplies exactly
    // the values the matrix holds.
    for (double& x : av) x = static_cast<E>(dist(gen));
    for (double& x : bv) x = static_cast<E>(dist(gen));
    auto a = M<E>(m, k, av);
    auto b = M<E>(k, p, bv);
    V got = Values(*a->Mul(*b));
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < p; ++j) {
        double want = 0;
        for (int q = 0; q < k; ++q) want += av[i * k + q] * bv[q * p + j];
        EXPECT_NEAR(got[i * p + j], want, (std::is_same_v<E, float> ? 1e-5 : 1e-13))
            << m << "x" << k << "x" << p;
      }
    }
    if (p == 1) {
      // MulT of the transpose gives the same product.
      V viaT = Values(*a->T()->MulT(*b));
      for (int i = 0; i < m; ++i) {
        EXPECT_NEAR(viaT[i], got[i], (std::is_same_v<E, float> ? 1e-5 : 1e-13));
      }
    }
  }
}

// The two widths take different roads for a matrix times a column, and so round differently:
// 32-bit rows go through the dot-product kernel, 64-bit ones through gemv.
TEST(ArithWidthTest, MatrixTimesColumnRoads) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  const int m = 7;
  const int k = 37;
  V av(m * k), xv(k);
  for (double& v : av) v = dist(gen);
  for (double& v : xv) v = dist(gen);

  auto a32 = M<float>(m, k, av);
  auto x32 = M<float>(k, 1, xv);
  auto y32 = a32->Mul(*x32);
  for (int i = 0; i < m; ++i) {
    // Each float output must equal DotProd32 over that row's 37 values and the column, bit for
    // bit.
    float want = matfuncs::DotProd32(a32->values().span().subspan(i * k, k), x32->values());
    EXPECT_EQ(y32->Data().F32()[i], want) << i;
  }

  auto a64 = M<double>(m, k, av);
  auto x64 = M<double>(k, 1, xv);
  std::vector<double> want(m, 0);
  // alpha 1, beta 0, leading dimension k and unit strides make GemvN write exactly a64 times x64
  // into the zeroed want.
  asm64::GemvN(m, k, 1, a64->data(), k, x64->data(), 1, 0, want.data(), 1);
  EXPECT_EQ(Values(*a64->Mul(*x64)), want);
}

TYPED_TEST(ArithTest, Callbacks) {
  using E = TypeParam;
  auto m = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  std::vector<std::tuple<int, int, double>> seen;
  // The expectations below show row-major visits: entry 1 is (0, 1) and entry 3 is (1, 0).
  auto r = m->Apply([&](int row, int col, double v) {
    seen.emplace_back(row, col, v);
    return v * 10;
  });
  EXPECT_EQ(Values(*r), (V{10, 20, 30, 40, 50, 60}));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], std::make_tuple(0, 1, 2.0));
  EXPECT_EQ(seen[3], std::make_tuple(1, 0, 4.0));

  auto alpha = m->ApplyWithAlpha(
      [](int, int, double v, const std::vector<double>& a) { return v * a[0] + a[1]; }, {2, 1});
  EXPECT_EQ(Values(*alpha), (V{3, 5, 7, 9, 11, 13}));

  auto target = NewDense<E>(WithShape(2, 3));
  // Values come from m but are written into target, which is returned. Worked: entry (1, 0) holds
  // 4 + 100 + 0 = 104.
  EXPECT_EQ(target->ApplyInPlace([](int r, int c, double v) { return v + r * 100 + c; }, *m),
            target);
  EXPECT_EQ(Values(*target), (V{1, 3, 5, 104, 106, 108}));

  // DoNonZero visits non-zero values (NaN included) in row-major order.
  std::vector<std::tuple<int, int, double>> nz;
  // The NaN counts as non-zero, and the two zeros are skipped.
  M<E>(2, 2, {0, kNaN, 2, 0})->DoNonZero([&](int r, int c, double v) { nz.emplace_back(r, c, v); });
  ASSERT_EQ(nz.size(), 2u);
  EXPECT_EQ(std::get<0>(nz[0]), 0);
  EXPECT_EQ(std::get<1>(nz[0]), 1);
  EXPECT_TRUE(std::isnan(std::get<2>(nz[0])));
  EXPECT_EQ(nz[1], std::make_tuple(1, 0, 2.0));
  std::vector<std::pair<int, double>> vnz;
  // The vector form passes one flat index instead of a row and a column.
  M<E>(1, 4, {0, 3, 0, -1})->DoVecNonZero([&](int i, double v) { vnz.emplace_back(i, v); });
  EXPECT_EQ(vnz, (std::vector<std::pair<int, double>>{{1, 3}, {3, -1}}));

  auto clip = M<E>(1, 4, {-2, 0.5, 3, kNaN});
  // Values outside [0, 1] move to the bounds, and NaN passes through unchanged.
  clip->ClipInPlace(0, 1);
  ExpectSameValues(Values(*clip), {0, 0.5, 1, kNaN}, "ClipInPlace");
}

TEST(ArithWidthTest, ApplyInPlaceFormsReadTheSourceDifferently) {
  // With a 64-bit source and a 32-bit receiver, ApplyInPlace passes values already rounded to 32
  // bits, ApplyWithAlphaInPlace the source's exact values.
  auto src = M<double>(1, 1, {0.1});
  auto dst = NewDense<float>(WithShape(1, 1));
  double seen = 0;
  // The lambda stores the value it receives and writes that same value back.
  dst->ApplyInPlace([&](int, int, double v) { return seen = v; }, *src);
  EXPECT_EQ(seen, static_cast<double>(0.1f));
  dst->ApplyWithAlphaInPlace(
      [&](int, int, double v, const std::vector<double>&) { return seen = v; }, *src, {});
  EXPECT_EQ(seen, 0.1);
}

TEST(ArithDeathTest, BrokenInvariantsStop) {
  // a and b have the same count but different shapes.
  auto a = M<float>(2, 3, V(6));
  auto b = M<double>(3, 2, V(6));
  auto sq = M<double>(2, 2, V(4));
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  // Each case must stop the process. The cases are: shapes that differ, even with equal counts
  // such as 1x6 against 6x1; MulT whose operand has too few rows or more than one column; a
  // callback source of another shape; Min, Max and ArgMax on empty input; and a clip range with
  // max below min.
  const Case cases[] = {
      {[&] { a->Add(*b); }, "mat: matrices have incompatible dimensions"},
      {[&] { M<float>(1, 6, V(6))->DotUnitary(*M<float>(6, 1, V(6))); },
       "mat: matrices have incompatible dimensions"},
      {[&] { b->MulT(*M<double>(2, 1, V(2))); }, "mat: matrices have incompatible dimensions"},
      {[&] { b->MulT(*b); }, "mat: the other matrix must have exactly 1 column"},
      {[&] { a->ApplyInPlace([](int, int, double v) { return v; }, *b); },
       "mat: incompatible matrix dimensions"},
      {[&] { NewDense<double>(WithShape(0, 3))->Min(); },
       "mat: cannot find the minimum value in an empty matrix"},
      {[&] { NewDense<float>(WithShape(0, 1))->ArgMax(); },
       "mat: cannot find arg-max from an empty vector"},
      {[&] { NewDense<float>(WithShape(0, 3))->Max(); },
       "mat: cannot find the maximum value from an empty matrix"},
      {[&] { sq->ClipInPlace(1, 0); }, "mat: cannot clip values with max < min"},
  };
  for (const auto& c : cases) {
    // Each case runs in a child process that must exit with code 2 and print the line that
    // PanicLine builds from the message.
    EXPECT_EXIT(c.op(), testing::ExitedWithCode(2), PanicLine(c.message)) << c.message;
  }
}

}  // namespace
}  // namespace mirel::mat
