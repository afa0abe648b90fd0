#include "mirel/mat/rand/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace mirel::mat::rand {
namespace {

// 128-bit step and XSL-RR output written out on 64-bit halves, independent of __int128.
struct Reference {
  std::uint64_t lo, hi;
  std::uint64_t Next() {
    const std::uint64_t mul_hi = 0x2360ED051FC65DA4ULL, mul_lo = 0x4385DF649FCCF645ULL;
    const std::uint64_t inc_hi = 0x5851F42D4C957F2DULL, inc_lo = 0x14057B7EF767814FULL;
    // (hi, lo) * (mul_hi, mul_lo) mod 2^128.
    const std::uint64_t a0 = lo & 0xFFFFFFFF, a1 = lo >> 32;
    const std::uint64_t b0 = mul_lo & 0xFFFFFFFF, b1 = mul_lo >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    const std::uint64_t prod_lo = (p00 & 0xFFFFFFFF) | (mid << 32);
    const std::uint64_t prod_hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    std::uint64_t new_hi = prod_hi + lo * mul_hi + hi * mul_lo;
    std::uint64_t new_lo = prod_lo + inc_lo;
    new_hi += inc_hi + (new_lo < prod_lo ? 1 : 0);
    lo = new_lo;
    hi = new_hi;
    const std::uint64_t v = hi ^ lo;
    const unsigned r = static_cast<unsigned>(hi >> 58);
    return r == 0 ? v : (v >> r) | (v << (64 - r));
  }
};

TEST(RandTest, FirstProcessWideFloatAndSequenceAreFixed) {
  // Must be the first draw from the process-wide generator in this program.
  EXPECT_EQ(Float<double>(), 0.28786911260844483);
  // The following draws continue the sequence of a generator seeded with 1.
  Rand r;
  r.Seed(1);
  r.Float64();
  EXPECT_EQ(Float<double>(), r.Float64());
  EXPECT_EQ(Float<float>(), r.Float32());
}

TEST(RandTest, SourceMatchesIndependentArithmetic) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    PCGSource src;
    src.Seed(seed);
    Reference ref{seed, seed};
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(src.Uint64(), ref.Next()) << seed << " draw " << i;
  }
}

TEST(RandTest, DerivedDrawsFollowUint64) {
  Rand r, ref;
  r.Seed(7);
  ref.Seed(7);
  // Power of two: low bits of one draw.
  EXPECT_EQ(r.Uint64n(16), ref.Uint64() & 15);
  // Uint64n(1) is always 0 and takes one step.
  EXPECT_EQ(r.Uint64n(1), 0u);
  ref.Uint64();
  EXPECT_EQ(r.Uint64(), ref.Uint64());
  // Other n: v mod n when no rejection is needed.
  {
    Rand probe = ref;
    const std::uint64_t v = probe.Uint64();
    ASSERT_LE(v, ~0ULL - 1000);  // no rejection for this seed
    EXPECT_EQ(r.Uint64n(1000), v % 1000);
    ref.Uint64();
  }
  EXPECT_EQ(r.Int63(), static_cast<std::int64_t>(ref.Uint64() & 0x7FFFFFFFFFFFFFFFULL));
  EXPECT_EQ(r.Uint32(), static_cast<std::uint32_t>(ref.Uint64() >> 32));
  EXPECT_EQ(r.Int31(), static_cast<std::int32_t>(ref.Uint64() >> 33));
  EXPECT_EQ(r.Float64(), static_cast<double>(ref.Uint64() & ((1ULL << 53) - 1)) * 0x1p-53);
}

TEST(RandTest, RejectionWhenDrawFallsInTheLastPartialRange) {
  // n just above 2^63: every v > 2^64-1-n (about half the draws) goes through the ceiling test,
  // and v >= ceiling (= n here) is drawn again, so every result is below n.
  Rand r;
  r.Seed(3);
  const std::uint64_t n = (1ULL << 63) + 12345;
  for (int i = 0; i < 200; ++i) EXPECT_LT(r.Uint64n(n), n);
}

TEST(RandTest, UniformDrawsStayInRange) {
  Rand r;
  r.Seed(11);
  double sum = 0;
  for (int i = 0; i < 20000; ++i) {
    const double d = r.Float64();
    const float f = r.Float32();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    sum += d;
  }
  EXPECT_NEAR(sum / 20000, 0.5, 0.01);
}

TEST(RandTest, NormalDrawsHaveUnitMoments) {
  Rand r;
  r.Seed(5);
  const int n = 100000;
  double sum = 0, sq = 0;
  int beyond3 = 0;
  for (int i = 0; i < n; ++i) {
    const double v = r.NormFloat64();
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
    sq += v * v;
    if (std::abs(v) > 3) ++beyond3;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(sq / n, 1.0, 0.02);
  EXPECT_NEAR(beyond3 / static_cast<double>(n), 0.0027, 0.001);
}

TEST(RandTest, PermShuffleAndRead) {
  Rand r;
  r.Seed(9);
  std::vector<std::int64_t> p = r.Perm(50);
  std::vector<std::int64_t> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> expect(50);
  std::iota(expect.begin(), expect.end(), 0);
  EXPECT_EQ(sorted, expect);
  EXPECT_NE(p, expect);

  std::vector<int> items(20);
  std::iota(items.begin(), items.end(), 0);
  r.Shuffle(20, [&](std::int64_t i, std::int64_t j) { std::swap(items[i], items[j]); });
  EXPECT_EQ(std::set<int>(items.begin(), items.end()).size(), 20u);

  // Read: 8 bytes per draw, low byte first, leftovers carried to the next call.
  Rand a, b;
  a.Seed(2);
  b.Seed(2);
  std::uint8_t buf[11];
  EXPECT_EQ(a.Read({buf, 3}), 3u);
  EXPECT_EQ(a.Read({buf + 3, 8}), 8u);
  const std::uint64_t w0 = b.Uint64(), w1 = b.Uint64();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], static_cast<std::uint8_t>(w0 >> (8 * i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buf[8 + i], static_cast<std::uint8_t>(w1 >> (8 * i)));
  // Seeding restarts the byte stream.
  a.Seed(2);
  std::uint8_t again[3];
  a.Read(again);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again[i], buf[i]);
}

TEST(RandTest, LockedRandIsDeterministicPerSeed) {
  auto a = NewLockedRand(17);
  LockedRand b(17);
  EXPECT_EQ(a->Float64(), b.Float64());
  const auto [x, y] = a->TwoInt63();
  EXPECT_EQ(x, b.Int63());
  EXPECT_EQ(y, b.Int63());
  a->Seed(4);
  b.Seed(4);
  EXPECT_EQ(a->Uint64(), b.Uint64());
  EXPECT_EQ(a->Intn(10), b.Intn(10));
}

TEST(RandTest, ConcurrentDrawsSeeEveryStateOnce) {
  // Four threads share one LockedRand; together they must draw exactly the single-threaded
  // sequence (no torn or repeated state).
  LockedRand shared(99);
  constexpr int kPer = 2000;
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) got[t].push_back(shared.Uint64());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  Rand ref;
  ref.Seed(99);
  std::vector<std::uint64_t> expect;
  for (int i = 0; i < 4 * kPer; ++i) expect.push_back(ref.Uint64());
  std::sort(all.begin(), all.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(all, expect);
}

using RandDeathTest = ::testing::Test;

TEST_F(RandDeathTest, InvalidArgumentsStopTheProgram) {
  LockedRand r(1);
  EXPECT_EXIT(r.Uint64n(0), ::testing::ExitedWithCode(2), "panic: invalid argument to Uint64n");
  EXPECT_EXIT(r.Intn(0), ::testing::ExitedWithCode(2), "invalid argument to Intn");
  EXPECT_EXIT(r.Intn(-1), ::testing::ExitedWithCode(2), "invalid argument to Intn");
  EXPECT_EXIT(r.Int63n(0), ::testing::ExitedWithCode(2), "invalid argument to Int63n");
  EXPECT_EXIT(r.Int31n(-5), ::testing::ExitedWithCode(2), "invalid argument to Int31n");
}

}  // namespace
}  // namespace mirel::mat::rand
