/*
 * Checks, for float and double, that XavierUniform fills a 3x5 matrix in place, using one draw per
 * element in row-major order, by replaying a second generator seeded the same way.
 */
#include "mirel/initializers/initializers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mirel/mat/dense.h"

namespace mirel::initializers {
namespace {

template <class T>
class XavierTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(XavierTest, Widths);

TYPED_TEST(XavierTest, OneDrawPerElementRowByRow) {
  auto m = mat::NewDense<TypeParam>(mat::WithShape(3, 5));
  mat::rand::LockedRand gen(42);
  mat::rand::LockedRand replay(42);
  auto out = XavierUniform(m, gen, 2.0);
  EXPECT_EQ(out, m);
  // Gain 2 times sqrt(6/(3+5)), about 1.732.
  const double a = 2.0 * std::sqrt(6.0 / 8.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) {
      // Maps a draw in [0,1) onto [-a, a).
      const double want = 2 * a * replay.Float64() - a;
      // Rounding through TypeParam matches float storage.
      EXPECT_EQ(m->ScalarAt({r, c}).F64(), static_cast<double>(static_cast<TypeParam>(want)));
      EXPECT_LE(std::abs(want), a);
    }
  }
}

}  // namespace
}  // namespace mirel::initializers
