// The gradient slot under concurrent use.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/test_util.h"

namespace mirel::mat {
namespace {

using testing_util::M;
using testing_util::Values;

// Four threads each call AccGrad 200 times on one matrix; the result must be 800 times g, i.e.
// 800, 1600, 2400 and 3200, so no addition is lost to a race.
TEST(GradThreadedTest, ConcurrentAccumulationAddsEveryGradient) {
  auto m = M<float>(1, 4, {0, 0, 0, 0});
  auto g = M<float>(1, 4, {1, 2, 3, 4});
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m->AccGrad(*g);
        EXPECT_TRUE(m->HasGrad());
        EXPECT_NE(m->Grad(), nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto grad = std::static_pointer_cast<Matrix>(m->Grad());
  const double n = kThreads * kEach;
  EXPECT_EQ(Values(*grad), (std::vector<double>{n, 2 * n, 3 * n, 4 * n}));
  // g is unchanged, so the accumulation never writes into its source.
  EXPECT_EQ(Values(*g), (std::vector<double>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace mirel::mat
