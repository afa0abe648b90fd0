#include "mirel/mat/float/float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace mirel::mat::float_ {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatTest, WidthsAndConversions) {
  Float f32 = Interface(0.1f);
  Float f64 = Interface(0.1);
  EXPECT_EQ(f32.BitSize(), 32);
  EXPECT_EQ(f64.BitSize(), 64);
  EXPECT_EQ(f32.F32(), 0.1f);
  EXPECT_EQ(f32.F64(), static_cast<double>(0.1f));  // widening is exact
  EXPECT_EQ(f64.F32(), 0.1f);                       // narrowing rounds to nearest
  EXPECT_EQ(ValueOf<float>(f64), 0.1f);
  EXPECT_EQ(ValueOf<double>(f32), static_cast<double>(0.1f));
  // Each width prints its own shortest text.
  EXPECT_EQ(f32.String(), "0.1");
  EXPECT_EQ(f64.String(), "0.1");
  EXPECT_EQ(Float(static_cast<double>(0.1f)).String(), "0.10000000149011612");
}

TEST(FloatTest, ShortestTextLayout) {
  struct Case {
    double v;
    const char* text64;
    const char* text32;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {2.5, "2.5", "2.5"},
      {-3.75, "-3.75", "-3.75"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {1e21, "1e+21", "1e+21"},
      {1e100, "1e+100", "+Inf"},
      {5e-324, "5e-324", "0"},
      {kNaN, "NaN", "NaN"},
      {kInf, "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf"},
      {1.0 / 3, "0.3333333333333333", "0.33333334"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortestText(c.v), c.text64) << c.v;
    EXPECT_EQ(ShortestText(static_cast<float>(c.v)), c.text32) << c.v;
  }
}

TEST(ListTest, SharingAndOwnership) {
  std::vector<float> v = {1, 2, 3};
  const float* storage = v.data();
  List<float> a(std::move(v));
  EXPECT_EQ(a.data(), storage);  // the vector's storage is taken over, not copied
  List<float> b = a;             // copies share the values
  b[1] = 42;
  EXPECT_EQ(a[1], 42);
  List<float> sub = a.Sub(1, 3);
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0], 42);

  // Fresh lists start on a cache-line boundary, which the vector kernels load fastest.
  for (std::size_t n : {1u, 3u, 384u}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(List<float>(n).data()) % 64, 0u) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(List<double>::Uninitialized(n).data()) % 64, 0u);
  }

  List<double> zeros(4);
  for (double x : zeros) EXPECT_EQ(x, 0);
  EXPECT_FALSE(zeros.is_nil());
  EXPECT_TRUE(List<double>().is_nil());
  EXPECT_FALSE(List<double>(std::size_t{0}).is_nil());
}

// Value blocks are reused after release: a reused block must come back zeroed when asked, aligned,
// and not shared with a live list, also when lists are released on threads other than the one
// that made them and those threads exit while holding released blocks.
TEST(ListTest, ReusedStorageIsFreshAndPrivate) {
  for (int round = 0; round < 3; ++round) {
    std::vector<List<float>> made;
    for (std::size_t n : {100u, 384u, 1536u, 5000u, 100000u}) {
      List<float> dirty = List<float>::Uninitialized(n);
      for (float& x : dirty) x = 7;
      made.push_back(dirty);
    }
    std::thread releaser([lists = std::move(made)]() mutable { lists.clear(); });
    releaser.join();
    std::vector<List<float>> kept;
    std::thread maker([&kept] {
      for (std::size_t n : {100u, 384u, 1536u, 5000u}) kept.push_back(List<float>::Uninitialized(n));
    });
    maker.join();
    for (std::size_t n : {384u, 384u, 1536u, 5000u, 100000u}) {
      List<float> fresh(n);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fresh.data()) % 64, 0u) << n;
      for (float x : fresh) ASSERT_EQ(x, 0) << n;
      for (float& x : fresh) x = -1;
      kept.push_back(fresh);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      for (std::size_t j = i + 1; j < kept.size(); ++j) EXPECT_NE(kept[i].data(), kept[j].data());
    }
    kept.clear();
  }
}

TEST(SliceTest, ConversionKeepsListAtOwnWidth) {
  List<float> f = {1.5f, 2};
  Slice s = Make(f);
  EXPECT_EQ(s.BitSize(), 32);
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.F32().data(), f.data());  // same width: the list itself
  List<double> d = s.F64();             // other width: a converted copy
  EXPECT_NE(static_cast<const void*>(d.data()), static_cast<const void*>(f.data()));
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(SliceValueOf<float>(s).data(), f.data());
  // A missing list converts to a missing list.
  EXPECT_TRUE(Make(List<double>()).F32().is_nil());
}

TEST(SliceTest, EqualsAndInDelta) {
  struct Case {
    const char* name;
    Slice a;
    Slice b;
    bool equals;
    double delta;
    bool in_delta;
  };
  const Case cases[] = {
      {"same 64", List<double>{1, 2}, List<double>{1, 2}, true, 0, true},
      {"length differs", List<double>{1, 2}, List<double>{1}, false, 10, false},
      // The other's values are converted to the receiver's width first.
      {"32 vs 64 rounding", List<float>{0.1f}, List<double>{0.1}, true, 0, true},
      {"64 vs 32 rounding", List<double>{0.1}, List<float>{0.1f}, false, 1e-8, true},
      {"NaN never equals", List<double>{kNaN}, List<double>{kNaN}, false, 0, true},
      {"outside delta", List<double>{1}, List<double>{1.5}, false, 0.4, false},
      {"on delta", List<double>{1}, List<double>{1.5}, false, 0.5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Equals(c.b), c.equals) << c.name;
    EXPECT_EQ(c.a.InDelta(c.b, c.delta), c.in_delta) << c.name;
  }
}

}  // namespace
}  // namespace mirel::mat::float_
