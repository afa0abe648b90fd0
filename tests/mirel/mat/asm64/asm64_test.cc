/*
 * Checks the 64-bit kernels with exact equality. The axpy forms are compared with plain loops and
 * must stop at the shortest list. CumSum writes no more than the destination's length, returns the
 * written part and accepts the same vector as source and destination. GemvN is compared with
 * RefGemv, which spells out a two-lane order of addition, and its strides are read as in BLAS.
 * MatrixMul adds into a zeroed c and skips exact zeros of the left matrix, but not NaN.
 */
#include "mirel/mat/asm64/asm64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace mirel::mat::asm64 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values in [-1, 1) are scaled by 2^e for e in [-20, 40].
std::vector<double> Mixed(std::size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> expo(-20, 40);
  std::vector<double> v(n);
  for (double& x : v) x = unit(gen) * std::ldexp(1.0, expo(gen));
  return v;
}

TEST(AxpyTest, EqualsAPlainLoopForEveryLengthAndAlignment) {
  std::mt19937 gen(1);
  for (std::size_t n : {0, 1, 2, 3, 7, 8, 9, 17, 33}) {
    for (std::size_t off : {0, 1}) {
      // x holds one spare entry and only its first n are passed, so the kernel gets a span shorter
      // than its storage.
      const std::vector<double> x = Mixed(n + 1, gen);
      std::vector<double> ybuf = Mixed(n + 2, gen);
      std::span<double> y(ybuf.data() + off, n);
      std::vector<double> want(y.begin(), y.end());
      for (std::size_t i = 0; i < n; ++i) want[i] = 0.75 * x[i] + want[i];
      // The element past y must stay unchanged.
      const double guard = ybuf[off + n];
      AxpyUnitary(0.75, std::span(x).first(n), y);
      EXPECT_THAT(std::vector<double>(y.begin(), y.end()), ElementsAreArray(want)) << n;
      EXPECT_EQ(ybuf[off + n], guard);

      std::vector<double> dst(n, -1);
      const std::vector<double> y2 = Mixed(n, gen);
      AxpyUnitaryTo(dst, -2.5, std::span(x).first(n), y2);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], -2.5 * x[i] + y2[i]);
    }
  }
}

TEST(AxpyTest, StopsAtTheShortestList) {
  std::vector<double> y = {1, 1, 1, 1, 1};
  AxpyUnitary(2, std::vector<double>{1, 2}, y);
  EXPECT_THAT(y, ElementsAre(3, 5, 1, 1, 1));
  std::vector<double> dst = {0, 0, 0, 0};
  AxpyUnitaryTo(std::span(dst).first(3), 1, std::vector<double>{1, 2, 3, 4},
                std::vector<double>{10, 20, 30, 40});
  EXPECT_THAT(dst, ElementsAre(11, 22, 33, 0));
}

TEST(CumSumTest, AddsPairsInsideGroupsOfFour) {
  std::vector<double> dst(5);
  const std::vector<double> s = {1, 2, 3, 4, 5};
  auto out = CumSum(dst, s);
  EXPECT_THAT(std::vector<double>(out.begin(), out.end()), ElementsAre(1, 3, 6, 10, 15));
  std::vector<double> short_dst(3, -1);
  // A three-entry destination limits the output to three sums, and the returned span has that
  // length.
  EXPECT_EQ(CumSum(short_dst, s).size(), 3u);
  EXPECT_THAT(short_dst, ElementsAre(1, 3, 6));
  // An empty destination writes nothing and returns an empty span.
  EXPECT_TRUE(CumSum({}, s).empty());

  // The pair order shows where the spacing of doubles is 2 (from 2^53): adding 1 and then 1 one by
  // one leaves 2^53 unchanged, adding the pair (1 + 1) gives 2^53 + 2.
  const double big = 9007199254740992.0;  // 2^53
  const std::vector<double> s2 = {big, 0, 1, 1, 1};
  std::vector<double> got(s2.size());
  CumSum(got, s2);
  EXPECT_THAT(got, ElementsAre(big, big, big, big + 2, big + 4));

  // In place.
  std::vector<double> v = {1, 2, 3, 4, 5, 6, 7};
  // The seven values cover one full group of four and a tail of three.
  CumSum(v, v);
  EXPECT_THAT(v, ElementsAre(1, 3, 6, 10, 15, 21, 28));
}

// y = alpha * A * x + beta * y with the documented order, written out plainly.
std::vector<double> RefGemv(std::size_t m, std::size_t n, double alpha,
                            const std::vector<double>& a, std::size_t lda,
                            const std::vector<double>& x, double beta, std::vector<double> y) {
  // Empty shapes return y as given even when beta is 0, so any NaNs in y survive.
  if (m == 0 || n == 0) return y;
  // With beta 0, y is cleared first, so an old NaN never meets 0*NaN.
  if (beta == 0) std::fill(y.begin(), y.end(), 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    // Only the last row of an odd row count is handled alone. That changes where an odd last
    // column is added.
    const bool single = (m % 2 == 1) && i == m - 1;
    double l0 = 0, l1 = 0;
    std::size_t j = 0;
    // Even columns add into lane 0 and odd columns into lane 1.
    for (; j + 2 <= n; j += 2) {
      l0 += a[i * lda + j] * x[j];
      l1 += a[i * lda + j + 1] * x[j + 1];
    }
    double sum;
    if (j < n) {
      const double p = a[i * lda + j] * x[j];
      // In the lone last row, an odd last column joins lane 0 before lane 1. In paired rows it is
      // added after the two lanes are combined.
      sum = single ? (l0 + p) + l1 : (l0 + l1) + p;
    } else {
      sum = l0 + l1;
    }
    // Worked: with alpha 1.5, sum 2, beta 0.5 and an old y of 4, the result is 3 + 2 = 5.
    y[i] = alpha * sum + beta * y[i];
  }
  return y;
}

TEST(GemvNTest, MatchesTheDocumentedOrder) {
  std::mt19937 gen(2);
  for (std::size_t m : {1, 2, 3, 4, 5, 6, 7, 9}) {
    for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 13}) {
      // Rows are padded by two entries, so the kernel must step by lda, not by n.
      const std::size_t lda = n + 2;
      const std::vector<double> a = Mixed(m * lda, gen);
      const std::vector<double> x = Mixed(n, gen);
      const std::vector<double> y0 = Mixed(m, gen);
      // beta 0 tests the clearing of y, and beta 0.5 tests its scaling.
      for (double beta : {0.0, 0.5}) {
        std::vector<double> y = y0;
        GemvN(m, n, 1.5, a.data(), lda, x.data(), 1, beta, y.data(), 1);
        EXPECT_THAT(y, ElementsAreArray(RefGemv(m, n, 1.5, a, lda, x, beta, y0)))
            << m << "x" << n << " beta " << beta;
      }
    }
  }
}

TEST(GemvNTest, OddLastColumnJoinsLaneZeroOnlyInTheSingleLastRow) {
  // Lane 0 = 1e16, lane 1 = -1e16, last column 1. Paired rows: (1e16 - 1e16) + 1 = 1; the single
  // last row: (1e16 + 1) - 1e16 = 0.
  const std::vector<double> a = {1e16, -1e16, 1, 1e16, -1e16, 1, 1e16, -1e16, 1};
  const std::vector<double> x = {1, 1, 1};
  std::vector<double> y(3);
  GemvN(3, 3, 1, a.data(), 3, x.data(), 1, 0, y.data(), 1);
  EXPECT_THAT(y, ElementsAre(1, 1, 0));
}

TEST(GemvNTest, BetaZeroClearsNaNsAndEmptyShapesDoNothing) {
  const std::vector<double> a = {1, 2, 3, 4};
  const std::vector<double> x = {1, 1};
  std::vector<double> y = {kNaN, kNaN};
  GemvN(2, 2, 1, a.data(), 2, x.data(), 1, 0, y.data(), 1);
  // Worked: 1 + 2 = 3 and 3 + 4 = 7. The old NaNs are overwritten, not scaled.
  EXPECT_THAT(y, ElementsAre(3, 7));
  std::vector<double> keep = {kNaN, 5};
  // n = 0 leaves y untouched, NaN included.
  GemvN(2, 0, 1, a.data(), 1, x.data(), 1, 0, keep.data(), 1);
  EXPECT_TRUE(std::isnan(keep[0]));
  EXPECT_EQ(keep[1], 5);
}

TEST(GemvNTest, StridesWalkTheirListsAsInBlas) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
  // x = (1, 10, 100) stored with stride 2; negative stride reads it from the far end.
  const std::vector<double> xs = {1, 0, 10, 0, 100};
  const std::vector<double> xr = {100, 0, 10, 0, 1};
  std::vector<double> y = {0, -1, 0};
  // Stride 2 reads x as (1, 10, 100) and writes y[0] and y[2], which leaves the -1 in place.
  // Worked: 1 + 20 + 300 = 321 and 4 + 50 + 600 = 654.
  GemvN(2, 3, 1, a.data(), 3, xs.data(), 2, 0, y.data(), 2);
  EXPECT_THAT(y, ElementsAre(321, -1, 654));
  std::vector<double> yr = {0, -1, 0};
  // Negative strides start at the far end, so xr reads as (1, 10, 100) and the results land in
  // reverse order.
  GemvN(2, 3, 1, a.data(), 3, xr.data(), -2, 0, yr.data(), -2);
  EXPECT_THAT(yr, ElementsAre(654, -1, 321));
}

TEST(MatrixMulTest, AccumulatesRowsAndSkipsExactZeros) {
  // a = [[1, 0], [2, NaN]], b = [[1, 2], [inf, 3]].
  const std::vector<double> a = {1, 0, 2, kNaN};
  const std::vector<double> b = {1, 2, kInf, 3};
  std::vector<double> c(4, 0);
  MatrixMul(2, 2, 2, a, b, c);
  EXPECT_EQ(c[0], 1);  // the zero skips the infinity
  EXPECT_EQ(c[1], 2);
  EXPECT_TRUE(std::isnan(c[2]));  // a NaN multiplier is not skipped
  EXPECT_TRUE(std::isnan(c[3]));

  std::mt19937 gen(3);
  const std::size_t m = 5, n = 7, p = 9;
  const std::vector<double> ra = Mixed(m * n, gen), rb = Mixed(n * p, gen);
  std::vector<double> rc(m * p, 0), want(m * p, 0);
  MatrixMul(m, n, p, ra, rb, rc);
  // The reference adds in the same i, k, j order that the kernel uses, which exact equality needs.
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < p; ++j)
        want[i * p + j] = ra[i * n + k] * rb[k * p + j] + want[i * p + j];
  EXPECT_THAT(rc, ElementsAreArray(want));
}

}  // namespace
}  // namespace mirel::mat::asm64
