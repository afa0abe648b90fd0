/*
 * Checks the 32-bit kernels against plain scalar loops, with exact equality over random values.
 * The axpy forms run over many lengths and start offsets, and they must stop at the shortest list.
 * MatrixMul adds into c, which the tests zero first, and it skips exact zeros of the left matrix.
 */
#include "mirel/mat/asm32/asm32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace mirel::mat::asm32 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Values in [-1, 1) are scaled by 2^e for e in [-10, 20], so sums mix very different magnitudes
// and must round.
std::vector<float> Mixed(std::size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> expo(-10, 20);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(unit(gen), expo(gen));
  return v;
}

TEST(AxpyTest, EqualsAPlainLoopForEveryLengthAndAlignment) {
  std::mt19937 gen(1);
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 15, 16, 17, 21, 40}) {
    // Offsets 0 to 3 shift y by whole floats, so its start lands at different alignments.
    for (std::size_t off : {0, 1, 2, 3}) {
      const std::vector<float> x = Mixed(n, gen);
      std::vector<float> ybuf = Mixed(n + 4, gen);
      std::span<float> y(ybuf.data() + off, n);
      std::vector<float> want(y.begin(), y.end());
      for (std::size_t i = 0; i < n; ++i) want[i] = 0.3f * x[i] + want[i];
      // The element just past y must survive, so the kernel writes no more than n values.
      const float guard = ybuf[off + n];
      AxpyUnitary(0.3f, x, y);
      ASSERT_THAT(std::vector<float>(y.begin(), y.end()), ElementsAreArray(want))
          << n << " " << off;
      EXPECT_EQ(ybuf[off + n], guard);

      std::vector<float> dbuf(n + 4, -1);
      std::span<float> dst(dbuf.data() + (3 - off), n);
      const std::vector<float> y2 = Mixed(n, gen);
      AxpyUnitaryTo(dst, -1.7f, x, y2);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], -1.7f * x[i] + y2[i]);
    }
  }
}

TEST(AxpyTest, StopsAtTheShortestList) {
  std::vector<float> y = {1, 1, 1, 1, 1, 1};
  // Only the first three entries change: 2*1 + 1 = 3, 2*2 + 1 = 5 and 2*3 + 1 = 7.
  AxpyUnitary(2, std::vector<float>{1, 2, 3}, y);
  EXPECT_THAT(y, ElementsAre(3, 5, 7, 1, 1, 1));
  std::vector<float> dst(6, 0);
  // The two-entry y limits the write to 2 of dst's 6 entries.
  AxpyUnitaryTo(dst, 1, std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{1, 1});
  EXPECT_THAT(dst, ElementsAre(2, 3, 0, 0, 0, 0));
}

TEST(MatrixMulTest, AccumulatesRowsAndSkipsExactZeros) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> a = {0, 2, 1, 1};  // 2 x 2
  const std::vector<float> b = {inf, inf, 1, 2};
  std::vector<float> c(4, 0);
  // Row 0 starts with a zero, so its inf row of b is skipped and the row gets 2*{1, 2} = {2, 4}.
  // Row 1 multiplies 1 by inf.
  MatrixMul(2, 2, 2, a, b, c);
  EXPECT_THAT(c, ElementsAre(2, 4, inf, inf));

  std::mt19937 gen(3);
  const std::size_t m = 4, n = 6, p = 19;
  const std::vector<float> ra = Mixed(m * n, gen), rb = Mixed(n * p, gen);
  std::vector<float> rc(m * p, 0), want(m * p, 0);
  MatrixMul(m, n, p, ra, rb, rc);
  // The reference adds in the kernel's i, k, j order, which exact equality needs.
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < p; ++j)
        want[i * p + j] = ra[i * n + k] * rb[k * p + j] + want[i * p + j];
  EXPECT_THAT(rc, ElementsAreArray(want));
}

}  // namespace
}  // namespace mirel::mat::asm32
