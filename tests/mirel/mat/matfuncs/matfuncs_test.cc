#include "mirel/mat/matfuncs/matfuncs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace mirel::mat::matfuncs {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A run of n values starting `offset` elements past a 64-byte boundary, so that tests control each
// list's address modulo 16.
template <typename T>
class Buffer {
 public:
  Buffer(std::size_t n, std::size_t offset) : storage_(n + offset + 64 / sizeof(T)), n_(n) {
    auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    const std::size_t skip = ((64 - addr % 64) % 64) / sizeof(T);
    data_ = storage_.data() + skip + offset;
  }
  T* data() { return data_; }
  std::span<T> span() { return {data_, n_}; }
  std::span<const T> cspan() const { return {data_, n_}; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  std::vector<T> storage_;
  std::size_t n_;
  T* data_;
};

template <typename T>
bool SameBits(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Values of very different magnitudes and both signs, so that the order of additions shows.
template <typename T>
void FillMixed(std::span<T> v, std::mt19937& gen) {
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> expo(-8, 24);
  for (T& x : v) x = static_cast<T>(unit(gen) * std::ldexp(1.0, expo(gen)));
}

// ---- Scalar references that spell out the order of additions lane by lane ----

enum class Form { kAVX, kSSE, kAVX512 };  // kAVX512: matrix product only

template <typename T>
T FusedMulAdd(T a, T b, T c) {
  if constexpr (sizeof(T) == 4) {
    return std::fmaf(a, b, c);
  } else {
    return std::fma(a, b, c);
  }
}

// Sum (x1 == nullptr) or dot product of n values in the documented order of `form`.
template <typename T>
T RefReduce(Form form, const T* x1, const T* x2, std::size_t n) {
  const bool avx = form == Form::kAVX;
  const std::size_t lanes = (avx ? 32 : 16) / sizeof(T);
  std::vector<T> a(lanes, 0), b(lanes, 0);
  const bool dot = x1 != nullptr;
  // acc + x1_j * x2_j (fused for the AVX dot product) or acc + x2_j.
  auto add = [&](T acc, std::size_t j) -> T {
    if (!dot) return acc + x2[j];
    if (avx) return FusedMulAdd(x1[j], x2[j], acc);
    const T p = x1[j] * x2[j];
    return acc + p;
  };
  std::size_t i = 0;
  if (!avx) {
    while (i < n && reinterpret_cast<std::uintptr_t>(x2 + i) % 16 != 0) {
      a[0] = add(a[0], i);
      ++i;
    }
  }
  for (std::size_t block : {14, 8, 4}) {
    while (n - i >= block * lanes) {
      for (std::size_t r = 0; r < block; ++r) {
        std::vector<T>& acc = r % 2 == 0 ? a : b;
        for (std::size_t l = 0; l < lanes; ++l) acc[l] = add(acc[l], i + r * lanes + l);
      }
      i += block * lanes;
    }
  }
  while (n - i >= lanes) {
    for (std::size_t l = 0; l < lanes; ++l) a[l] = add(a[l], i + l);
    i += lanes;
  }
  T t = 0;
  for (; i < n; ++i) {
    if (avx) {
      t = add(t, i);
    } else {
      a[0] = add(a[0], i);
    }
  }
  std::vector<T> v(lanes);
  for (std::size_t l = 0; l < lanes; ++l) v[l] = a[l] + b[l];
  if (avx) {
    const std::size_t h = lanes / 2;
    std::vector<T> w(h);
    for (std::size_t j = 0; j < h; ++j) w[j] = v[j + h] + v[j];
    w[0] = w[0] + t;
    if (sizeof(T) == 4) return (w[0] + w[1]) + (w[2] + w[3]);
    return w[0] + w[1];
  }
  if (sizeof(T) == 4) return (v[0] + v[1]) + (v[2] + v[3]);
  return v[0] + v[1];
}

// The forms of one width, by name, with the condition under which the AVX ones may run.
template <typename T>
struct Forms;

template <>
struct Forms<float> {
  static constexpr const char* kName = "32";
  static float Sum(Form f, std::span<const float> x) {
    return f == Form::kAVX ? SumAVX32(x) : SumSSE32(x);
  }
  static float Dot(Form f, std::span<const float> a, std::span<const float> b) {
    return f == Form::kAVX ? DotProdAVX32(a, b) : DotProdSSE32(a, b);
  }
  static void Rows(Form f, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                   const float* x, float* y) {
    f == Form::kAVX ? DotProdRowsAVX32(m, k, a, lda, x, y) : DotProdRowsSSE32(m, k, a, lda, x, y);
  }
};

template <>
struct Forms<double> {
  static constexpr const char* kName = "64";
  static double Sum(Form f, std::span<const double> x) {
    return f == Form::kAVX ? SumAVX64(x) : SumSSE64(x);
  }
  static double Dot(Form f, std::span<const double> a, std::span<const double> b) {
    return f == Form::kAVX ? DotProdAVX64(a, b) : DotProdSSE64(a, b);
  }
};

// Lengths that reach every stage: the alignment step, each block size, single registers and tails.
const std::vector<std::size_t> kLengths = {0,   1,   2,   3,   4,   5,   7,   8,   9,   15,  16,
                                           17,  31,  33,  56,  57,  63,  64,  65,  100, 112, 113,
                                           127, 128, 129, 150, 200, 255, 300, 384, 511, 1536};

// ---- Sums and dot products ----

TEST(SumDotTest, DocumentedExamplesWithLargeValues) {
  struct Case {
    std::vector<float> x;
    Form form;
    float want;
  };
  const std::vector<Case> cases = {
      // Four values go through the AVX scalar tail in order.
      {{1e8f, 1, -1e8f, 1}, Form::kAVX, 1},
      // One AVX register: lanes 0+1 and 2+3 are added before the two pairs.
      {{1e8f, 1, -1e8f, 1, 0, 0, 0, 0}, Form::kAVX, 0},
      // One aligned SSE register: (1e8 + 1) + (-1e8 + 1).
      {{1e8f, 1, -1e8f, 1}, Form::kSSE, 0},
  };
  for (const Case& c : cases) {
    if (c.form == Form::kAVX && !HasAVX()) continue;
    Buffer<float> x(c.x.size(), 0);
    std::copy(c.x.begin(), c.x.end(), x.data());
    const std::vector<float> ones(c.x.size(), 1.0f);
    Buffer<float> one(c.x.size(), 0);
    std::copy(ones.begin(), ones.end(), one.data());
    EXPECT_EQ(Forms<float>::Sum(c.form, x.cspan()), c.want) << testing::PrintToString(c.x);
    if (c.form == Form::kSSE || HasFMA()) {
      // The dot product with ones adds the same values in the same order.
      EXPECT_EQ(Forms<float>::Dot(c.form, x.cspan(), one.cspan()), c.want);
    }
  }
}

TEST(SumDotTest, SseResultDependsOnAddress) {
  // Aligned: one register (1e8 + 1) + (-1e8 + 1) = 0, then three zeros into lane 0. One value past
  // a boundary: 1e8, 1, -1e8 go into lane 0 first ((1e8 + 1) - 1e8 = 0), then the register
  // [1, 0, 0, 0] gives 1.
  const std::vector<float> v = {1e8f, 1, -1e8f, 1, 0, 0, 0};
  Buffer<float> aligned(v.size(), 0), shifted(v.size(), 1);
  std::copy(v.begin(), v.end(), aligned.data());
  std::copy(v.begin(), v.end(), shifted.data());
  EXPECT_EQ(SumSSE32(aligned.cspan()), 0.0f);
  EXPECT_EQ(SumSSE32(shifted.cspan()), 1.0f);
}

template <typename T>
class ReduceTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReduceTest, Widths);

TYPED_TEST(ReduceTest, FormsMatchTheirOrderBitForBit) {
  using T = TypeParam;
  std::mt19937 gen(1234);
  std::vector<Form> forms = {Form::kSSE};
  if (HasAVX() && HasFMA()) forms.push_back(Form::kAVX);
  for (Form form : forms) {
    for (std::size_t n : kLengths) {
      for (std::size_t off1 : {0, 1, 3}) {
        for (std::size_t off2 : {0, 1, 2, 3}) {
          if (sizeof(T) == 8 && (off1 > 1 || off2 > 1)) continue;
          Buffer<T> x1(n, off1), x2(n, off2);
          FillMixed(x1.span(), gen);
          FillMixed(x2.span(), gen);
          const std::string where = std::string(form == Form::kAVX ? "AVX" : "SSE") +
                                    Forms<T>::kName + " n=" + std::to_string(n) + " offsets " +
                                    std::to_string(off1) + "," + std::to_string(off2);
          const T want_sum = RefReduce<T>(form, nullptr, x2.data(), n);
          const T got_sum = Forms<T>::Sum(form, x2.cspan());
          ASSERT_TRUE(SameBits(got_sum, want_sum))
              << where << ": sum " << got_sum << " want " << want_sum;
          const T want_dot = RefReduce<T>(form, x1.data(), x2.data(), n);
          const T got_dot = Forms<T>::Dot(form, x1.cspan(), x2.cspan());
          ASSERT_TRUE(SameBits(got_dot, want_dot))
              << where << ": dot " << got_dot << " want " << want_dot;
        }
      }
    }
  }
}

TEST(SumDotTest, RowsEqualOneDotProductPerRow) {
  using T = float;
  std::mt19937 gen(99);
  std::vector<Form> forms = {Form::kSSE};
  if (HasAVX() && HasFMA()) forms.push_back(Form::kAVX);
  struct Shape {
    std::size_t m, k, lda;
  };
  const std::vector<Shape> shapes = {{0, 5, 5},     {1, 0, 1},       {3, 7, 7},     {4, 8, 8},
                                     {5, 17, 19},   {7, 33, 40},     {9, 129, 129}, {11, 384, 384},
                                     {6, 113, 120}, {13, 1536, 1536}};
  for (Form form : forms) {
    for (const Shape& s : shapes) {
      for (std::size_t xoff : {0, 1}) {
        Buffer<T> a(s.m * s.lda + 1, 1), x(s.k, xoff);
        FillMixed(a.span(), gen);
        FillMixed(x.span(), gen);
        std::vector<T> y(s.m + 1, T(-7));
        Forms<T>::Rows(form, s.m, s.k, a.data(), s.lda, x.data(), y.data());
        for (std::size_t i = 0; i < s.m; ++i) {
          const T want = Forms<T>::Dot(form, {a.data() + i * s.lda, s.k}, x.cspan());
          ASSERT_TRUE(SameBits(y[i], want)) << "m=" << s.m << " k=" << s.k << " row " << i;
        }
        EXPECT_EQ(y[s.m], T(-7)) << "wrote past the last row";
      }
    }
  }
}

TEST(SumDotTest, EmptyListsGiveZero) {
  EXPECT_EQ(SumSSE32({}), 0.0f);
  EXPECT_EQ(SumSSE64({}), 0.0);
  EXPECT_EQ(DotProdSSE32({}, {}), 0.0f);
  EXPECT_EQ(Sum32({}), 0.0f);
  EXPECT_EQ(DotProd64({}, {}), 0.0);
  if (HasAVX() && HasFMA()) {
    EXPECT_EQ(SumAVX32({}), 0.0f);
    EXPECT_EQ(DotProdAVX64({}, {}), 0.0);
  }
}

// ---- Matrix product C = A·Bᵀ ----

// One value of C in the documented order of `form`. AVX and SSE: the products go round-robin into
// the lanes, then the lanes are folded. AVX-512: one fused multiply-add after the other, in
// increasing position.
template <typename T>
T RefMulNT(Form form, const T* a, const T* b, std::size_t k) {
  if (form == Form::kAVX512) {
    T acc = 0;
    for (std::size_t t = 0; t < k; ++t) acc = FusedMulAdd(a[t], b[t], acc);
    return acc;
  }
  const bool fused = form != Form::kSSE;
  const std::size_t lanes = (form == Form::kAVX ? 32 : 16) / sizeof(T);
  std::vector<T> v(lanes, 0);
  // Positions past k up to the end of the last register count as products 0 * 0.
  const std::size_t padded = (k + lanes - 1) / lanes * lanes;
  for (std::size_t t = 0; t < padded; ++t) {
    T& acc = v[t % lanes];
    const T x = t < k ? a[t] : T(0), y = t < k ? b[t] : T(0);
    if (fused) {
      acc = FusedMulAdd(x, y, acc);
    } else {
      const T p = x * y;
      acc = acc + p;
    }
  }
  if (lanes == 8) return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
  if (lanes == 4) return (v[0] + v[1]) + (v[2] + v[3]);
  return v[0] + v[1];
}

using MulNTFn32 = void (*)(std::size_t, std::size_t, std::size_t, const float*, std::size_t,
                           const float*, std::size_t, float*, std::size_t);
using MulNTFn64 = void (*)(std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                           const double*, std::size_t, double*, std::size_t);

template <typename T>
void MulNTForm(Form f, std::size_t n, std::size_t m, std::size_t k, const T* a, std::size_t lda,
               const T* b, std::size_t ldb, T* c, std::size_t ldc) {
  if constexpr (sizeof(T) == 4) {
    (f == Form::kAVX512 ? MulNTAVX51232
     : f == Form::kAVX  ? MulNTAVX32
                        : MulNTSSE32)(n, m, k, a, lda, b, ldb, c, ldc);
  } else {
    (f == Form::kAVX512 ? MulNTAVX51264
     : f == Form::kAVX  ? MulNTAVX64
                        : MulNTSSE64)(n, m, k, a, lda, b, ldb, c, ldc);
  }
}

std::vector<Form> MulNTForms() {
  std::vector<Form> forms = {Form::kSSE};
  if (HasAVX() && HasFMA()) forms.push_back(Form::kAVX);
  if (HasAVX512() && HasFMA()) forms.push_back(Form::kAVX512);
  return forms;
}

const char* FormName(Form f) {
  return f == Form::kAVX512 ? "AVX-512" : f == Form::kAVX ? "AVX" : "SSE";
}

// Operands of one product, laid out with row strides above the row lengths. The gaps between rows
// (and the values just past A and B) hold NaN, which would show in C if a kernel read them; the gaps
// of C hold a marker that must survive.
template <typename T>
struct Product {
  static constexpr T kMarker = T(-12345);
  std::size_t n, m, k, lda, ldb, ldc;
  Buffer<T> a, b, c;
  Product(std::size_t n_, std::size_t m_, std::size_t k_, std::size_t pad, std::size_t offset,
          std::mt19937& gen)
      : n(n_),
        m(m_),
        k(k_),
        lda(k_ + pad),
        ldb(k_ + pad + 1),
        ldc(m_ + pad),
        a(n_ * lda + 8, offset),
        b(m_ * ldb + 8, offset + 1),
        c(n_ * ldc + 8, offset) {
    std::fill_n(a.data(), n * lda + 8, std::numeric_limits<T>::quiet_NaN());
    std::fill_n(b.data(), m * ldb + 8, std::numeric_limits<T>::quiet_NaN());
    std::fill_n(c.data(), n * ldc + 8, kMarker);
    for (std::size_t i = 0; i < n; ++i) FillMixed(std::span<T>(a.data() + i * lda, k), gen);
    for (std::size_t j = 0; j < m; ++j) FillMixed(std::span<T>(b.data() + j * ldb, k), gen);
  }
  const T* RowA(std::size_t i) { return a.data() + i * lda; }
  const T* RowB(std::size_t j) { return b.data() + j * ldb; }
  void Run(Form f) { MulNTForm<T>(f, n, m, k, a.data(), lda, b.data(), ldb, c.data(), ldc); }
  // Checks C against the documented order, and that nothing outside C's rows was written.
  void ExpectOrder(Form f, const std::string& where) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        const T want = RefMulNT<T>(f, RowA(i), RowB(j), k);
        const T got = c[i * ldc + j];
        ASSERT_TRUE(SameBits(got, want)) << where << " C[" << i << "][" << j << "] = " << got
                                         << ", want " << want;
      }
      const std::size_t end = i + 1 < n ? (i + 1) * ldc : n * ldc + 8;
      for (std::size_t p = i * ldc + m; p < end; ++p) {
        ASSERT_EQ(c[p], kMarker) << where << ": wrote outside C at row " << i;
      }
    }
  }
  // Checks C against sums in a wider type, relative to the sum of the products' magnitudes.
  void ExpectClose(const std::string& where) {
    const double tol = sizeof(T) == 4 ? 1e-6 : 1e-14;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        long double sum = 0, mag = 0;
        for (std::size_t t = 0; t < k; ++t) {
          const long double p = static_cast<long double>(RowA(i)[t]) * RowB(j)[t];
          sum += p;
          mag += std::fabs(p);
        }
        const double got = static_cast<double>(c[i * ldc + j]);
        const double bound = tol * static_cast<double>(mag) * (1 + std::sqrt(double(k)));
        ASSERT_LE(std::fabs(got - static_cast<double>(sum)), bound)
            << where << " C[" << i << "][" << j << "]";
      }
    }
  }
};

template <typename T>
class MulNTTest : public ::testing::Test {};
TYPED_TEST_SUITE(MulNTTest, Widths);

std::string MulNTWhere(Form f, std::size_t n, std::size_t m, std::size_t k, std::size_t bits) {
  return std::string(FormName(f)) + " " + std::to_string(bits) +
         " n=" + std::to_string(n) + " m=" + std::to_string(m) + " k=" + std::to_string(k);
}

TYPED_TEST(MulNTTest, EveryShapeFollowsTheDocumentedOrder) {
  using T = TypeParam;
  std::mt19937 gen(2024);
  // Lengths around every lane count (2, 4, 8, 16) and register multiple, from empty up.
  const std::vector<std::size_t> ks = {0, 1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 70};
  for (Form f : MulNTForms()) {
    for (std::size_t n = 1; n <= 9; ++n) {
      for (std::size_t m = 1; m <= 13; ++m) {
        for (std::size_t k : ks) {
          Product<T> p(n, m, k, 3, (n + m + k) % 3, gen);
          p.Run(f);
          p.ExpectOrder(f, MulNTWhere(f, n, m, k, sizeof(T) * 8));
          if (this->HasFatalFailure()) return;
        }
      }
    }
    // Every k up to 70 on two shapes with partial tiles both ways.
    for (std::size_t k = 0; k <= 70; ++k) {
      for (auto [n, m] : {std::pair<std::size_t, std::size_t>{4, 5}, {7, 13}}) {
        Product<T> p(n, m, k, 1, 0, gen);
        p.Run(f);
        p.ExpectOrder(f, MulNTWhere(f, n, m, k, sizeof(T) * 8));
        p.ExpectClose(MulNTWhere(f, n, m, k, sizeof(T) * 8));
        if (this->HasFatalFailure()) return;
      }
    }
  }
}

TYPED_TEST(MulNTTest, LargeShapesStayCloseToTheExactProduct) {
  using T = TypeParam;
  std::mt19937 gen(7);
  struct Shape {
    std::size_t n, m, k;
  };
  // The encoder's shapes; the row counts of B cross the kernel's blocks of B rows. The AVX-512
  // forms take the positions in chunks (k = 384, 1536, 805, 270 leave partial ones), the rows of
  // B in passes of panels (m = 1536, 300, 100) and the rows of A in blocks of one or two
  // registers (n = 11, 25, 40) and groups of blocks (n = 70 starts a second group); up to 8 rows
  // of A (n = 4, and the rows past a block: n = 17, 22, 40, 52, 70) go through blocks of B rows
  // transposed in registers.
  const std::vector<Shape> shapes = {{25, 1536, 384}, {25, 64, 25},  {25, 25, 64},
                                     {11, 300, 1536}, {40, 19, 805}, {17, 100, 33},
                                     {70, 29, 270},   {4, 37, 300},  {22, 50, 300},
                                     {52, 40, 64}};
  for (Form f : MulNTForms()) {
    for (const Shape& s : shapes) {
      Product<T> p(s.n, s.m, s.k, 4, 1, gen);
      p.Run(f);
      const std::string where = MulNTWhere(f, s.n, s.m, s.k, sizeof(T) * 8);
      p.ExpectClose(where);
      p.ExpectOrder(f, where);
      if (this->HasFatalFailure()) return;
    }
  }
}

TYPED_TEST(MulNTTest, EmptySizesAndSpecialValues) {
  using T = TypeParam;
  constexpr T inf = std::numeric_limits<T>::infinity();
  for (Form f : MulNTForms()) {
    const std::string where = FormName(f);
    // k = 0 overwrites C with zeros; n = 0 or m = 0 writes nothing (and reads nothing).
    std::vector<T> c(6, T(9));
    MulNTForm<T>(f, 2, 3, 0, nullptr, 0, nullptr, 0, c.data(), 3);
    EXPECT_THAT(c, testing::Each(T(0))) << where;
    std::vector<T> d(2, T(9));
    MulNTForm<T>(f, 0, 2, 5, nullptr, 5, nullptr, 5, d.data(), 2);
    MulNTForm<T>(f, 2, 0, 5, nullptr, 5, nullptr, 5, d.data(), 0);
    EXPECT_THAT(d, testing::Each(T(9))) << where;
    // An infinity in the last partial register: the lanes past the row end add nothing (no
    // 0 * inf), and a NaN or an infinity of both signs gives NaN.
    for (std::size_t k : {3, 5, 11}) {
      std::vector<T> a(2 * k, T(1)), b(3 * k, T(2));
      a[k - 1] = inf;              // row 0 of A ends with +inf
      a[2 * k - 1] = T(-1);        // row 1 of A: ones then -1
      b[2 * k - 1] = std::numeric_limits<T>::quiet_NaN();  // row 1 of B ends with NaN
      b[3 * k - 2] = -inf;         // row 2 of B: -inf next to the end
      std::vector<T> out(6);
      MulNTForm<T>(f, 2, 3, k, a.data(), k, b.data(), k, out.data(), 3);
      EXPECT_EQ(out[0], inf) << where << " k=" << k;
      EXPECT_TRUE(std::isnan(out[1])) << where << " k=" << k;
      EXPECT_TRUE(std::isnan(out[2])) << where << " k=" << k;  // +inf + -inf
      EXPECT_EQ(out[3], T(2) * T(k - 2)) << where << " k=" << k;
      EXPECT_TRUE(std::isnan(out[4])) << where << " k=" << k;
      EXPECT_EQ(out[5], -inf) << where << " k=" << k;
    }
  }
}

TEST(MulNTEntryTest, EntryPointsUseTheChosenForm) {
  std::mt19937 gen(5);
  const Form chosen = HasAVX512() && HasFMA() ? Form::kAVX512
                     : HasAVX() && HasFMA()    ? Form::kAVX
                                               : Form::kSSE;
  Product<float> p32(5, 7, 19, 2, 1, gen);
  MulNT32(p32.n, p32.m, p32.k, p32.a.data(), p32.lda, p32.b.data(), p32.ldb, p32.c.data(), p32.ldc);
  p32.ExpectOrder(chosen, "MulNT32");
  Product<double> p64(6, 3, 11, 2, 0, gen);
  MulNT64(p64.n, p64.m, p64.k, p64.a.data(), p64.lda, p64.b.data(), p64.ldb, p64.c.data(), p64.ldc);
  p64.ExpectOrder(chosen, "MulNT64");
}

// ---- Element-wise forms ----

template <typename T>
struct Elementwise {
  const char* name;
  void (*form)(std::span<const T>, std::span<const T>, std::span<T>);
  T (*op)(T, T);
  bool needs_avx;
};

template <typename T>
std::vector<Elementwise<T>> BinaryForms();

template <>
std::vector<Elementwise<float>> BinaryForms<float>() {
  return {{"AddAVX32", AddAVX32, [](float a, float b) { return a + b; }, true},
          {"AddSSE32", AddSSE32, [](float a, float b) { return a + b; }, false},
          {"SubAVX32", SubAVX32, [](float a, float b) { return a - b; }, true},
          {"SubSSE32", SubSSE32, [](float a, float b) { return a - b; }, false},
          {"DivAVX32", DivAVX32, [](float a, float b) { return a / b; }, true},
          {"DivSSE32", DivSSE32, [](float a, float b) { return a / b; }, false}};
}

template <>
std::vector<Elementwise<double>> BinaryForms<double>() {
  return {{"AddAVX64", AddAVX64, [](double a, double b) { return a + b; }, true},
          {"AddSSE64", AddSSE64, [](double a, double b) { return a + b; }, false},
          {"SubAVX64", SubAVX64, [](double a, double b) { return a - b; }, true},
          {"SubSSE64", SubSSE64, [](double a, double b) { return a - b; }, false},
          {"DivAVX64", DivAVX64, [](double a, double b) { return a / b; }, true},
          {"DivSSE64", DivSSE64, [](double a, double b) { return a / b; }, false}};
}

template <typename T>
struct WithConstant {
  const char* name;
  void (*form)(T, std::span<const T>, std::span<T>);
  T (*op)(T, T);
};

template <typename T>
std::vector<WithConstant<T>> ConstForms(bool with_avx2);

template <>
std::vector<WithConstant<float>> ConstForms<float>(bool with_avx2) {
  std::vector<WithConstant<float>> f = {
      {"AddConstSSE32", AddConstSSE32, [](float c, float x) { return c + x; }},
      {"MulConstSSE32", MulConstSSE32, [](float c, float x) { return c * x; }}};
  if (with_avx2) {
    f.push_back({"AddConstAVX32", AddConstAVX32, [](float c, float x) { return c + x; }});
    f.push_back({"MulConstAVX32", MulConstAVX32, [](float c, float x) { return c * x; }});
  }
  return f;
}

template <>
std::vector<WithConstant<double>> ConstForms<double>(bool with_avx2) {
  std::vector<WithConstant<double>> f = {
      {"AddConstSSE64", AddConstSSE64, [](double c, double x) { return c + x; }},
      {"MulConstSSE64", MulConstSSE64, [](double c, double x) { return c * x; }}};
  if (with_avx2) {
    f.push_back({"AddConstAVX64", AddConstAVX64, [](double c, double x) { return c + x; }});
    f.push_back({"MulConstAVX64", MulConstAVX64, [](double c, double x) { return c * x; }});
  }
  return f;
}

template <typename T>
class ElementwiseTest : public ::testing::Test {};
TYPED_TEST_SUITE(ElementwiseTest, Widths);

TYPED_TEST(ElementwiseTest, TwoListFormsEqualAPlainLoopAndWriteNoMore) {
  using T = TypeParam;
  std::mt19937 gen(7);
  for (const auto& f : BinaryForms<T>()) {
    if (f.needs_avx && !HasAVX()) continue;
    for (std::size_t n : kLengths) {
      for (std::size_t off : {0, 1, 3}) {
        Buffer<T> x1(n, off), x2(n, (off + 1) % 4);
        FillMixed(x1.span(), gen);
        FillMixed(x2.span(), gen);
        if (n > 2) x2[n / 2] = 0;  // a division by zero gives IEEE infinities
        Buffer<T> y(n + 1, 2);
        y[n] = T(42);
        f.form(x1.cspan(), x2.cspan(), y.span().first(n));
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(SameBits(y[i], f.op(x1[i], x2[i]))) << f.name << " n=" << n << " i=" << i;
        }
        EXPECT_EQ(y[n], T(42)) << f.name << " wrote past n=" << n;
        // In place: the output is the first input.
        std::vector<T> before(x1.data(), x1.data() + n);
        f.form(x1.cspan(), x2.cspan(), x1.span());
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(SameBits(x1[i], f.op(before[i], x2[i]))) << f.name << " in place n=" << n;
        }
      }
    }
  }
}

TYPED_TEST(ElementwiseTest, ConstantFormsEqualAPlainLoop) {
  using T = TypeParam;
  std::mt19937 gen(8);
  for (const auto& f : ConstForms<T>(HasAVX2())) {
    for (std::size_t n : kLengths) {
      for (std::size_t off : {0, 1}) {
        Buffer<T> x(n, off);
        FillMixed(x.span(), gen);
        Buffer<T> y(n + 1, 3);
        y[n] = T(42);
        const T c = T(-0.3);
        f.form(c, x.cspan(), y.span().first(n));
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(SameBits(y[i], f.op(c, x[i]))) << f.name << " n=" << n << " i=" << i;
        }
        EXPECT_EQ(y[n], T(42)) << f.name;
        f.form(c, x.cspan(), x.span());  // in place
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(SameBits(x[i], y[i])) << f.name;
      }
    }
  }
}

// ---- Start-up choice ----

TEST(DispatchTest, SlotsFollowTheProcessorFeatures) {
  const auto& s = internal::slots;
  EXPECT_EQ(s.add32, HasAVX() ? AddAVX32 : AddSSE32);
  EXPECT_EQ(s.div64, HasAVX() ? DivAVX64 : DivSSE64);
  EXPECT_EQ(s.sum32, HasAVX() ? SumAVX32 : SumSSE32);
  EXPECT_EQ(s.add_const32, HasAVX2() ? AddConstAVX32 : AddConstSSE32);
  EXPECT_EQ(s.mul_const64, HasAVX2() ? MulConstAVX64 : MulConstSSE64);
  EXPECT_EQ(s.dot_prod32, HasAVX() && HasFMA() ? DotProdAVX32 : DotProdSSE32);
  EXPECT_EQ(s.dot_prod_rows32, HasAVX() && HasFMA() ? DotProdRowsAVX32 : DotProdRowsSSE32);
  EXPECT_EQ(s.mul_nt32, HasAVX512() && HasFMA() ? MulNTAVX51232
                        : HasAVX() && HasFMA()  ? MulNTAVX32
                                                : MulNTSSE32);
  EXPECT_EQ(s.mul_nt64, HasAVX512() && HasFMA() ? MulNTAVX51264
                        : HasAVX() && HasFMA()  ? MulNTAVX64
                                                : MulNTSSE64);
  // The kernels ask the processor directly; compare with what the kernel reports.
  __builtin_cpu_init();
  EXPECT_EQ(HasAVX2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(HasFMA(), static_cast<bool>(__builtin_cpu_supports("fma")));
  // (The compiler's check does not look at the OS state; a Linux that runs here saves it.)
  EXPECT_EQ(HasAVX512(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                             __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl"));
}

// ---- Exponential and logarithm ----

// The vector exponential on one value, operation by operation in 32-bit arithmetic.
float RefExp(float x) {
  x = std::isnan(x) ? 88.3762626647949f : std::min(x, 88.3762626647949f);
  x = std::max(x, -88.3762626647949f);
  float fx = x * 1.44269504088896341f + 0.5f;
  fx = std::floor(fx);
  x = (x + fx * -0.693359375f) + fx * 2.12194440e-4f;
  const float z = x * x;
  float y = 1.9875691500e-4f;
  for (float p : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 0.5f}) {
    y = y * x + p;
  }
  y = (x + y * z) + 1.0f;
  const auto k = static_cast<std::int32_t>(fx);
  const float pow2 = std::bit_cast<float>(static_cast<std::uint32_t>((k + 127) << 23));
  return y * pow2;
}

// The vector logarithm on one value, likewise.
float RefLog(float x) {
  const bool invalid = x <= 0;
  x = std::isnan(x) ? 1.17549435e-38f : std::max(x, 1.17549435e-38f);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  float m = std::bit_cast<float>((bits & ~0x7f800000u) | 0x3f000000u);
  float e = static_cast<float>(static_cast<std::int32_t>(bits >> 23) - 127) + 1.0f;
  if (m < 0.707106781186547524f) {
    e = e - 1.0f;
    m = (m - 1.0f) + m;
  } else {
    m = m - 1.0f;
  }
  const float z = m * m;
  float y = 7.0376836292e-2f;
  for (float p : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f,
                  -1.6668057665e-1f, 2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f}) {
    y = y * m + p;
  }
  y = y * m;
  y = y * z;
  y = (y + e * -2.12194440e-4f) + z * -0.5f;
  const float r = e * 0.693359375f + (m + y);
  return invalid ? std::bit_cast<float>(0xffffffffu) : r;
}

std::vector<float> SpecialInputs() {
  std::vector<float> v = {0.0f,    -0.0f,   1.0f,  -1.0f,  0.5f,   2.0f,   10.0f,
                          -10.0f,  88.0f,   88.5f, -87.0f, -87.5f, -88.0f, -90.0f,
                          100.0f,  -100.0f, kInf,  -kInf,  kNaN,   1e-40f, 1.17549435e-38f,
                          3.4e38f, 0.7071f, 1e-3f};
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> wide(-95.0f, 95.0f);
  std::uniform_real_distribution<float> pos(0.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) v.push_back(wide(gen));
  for (int i = 0; i < 2000; ++i) v.push_back(std::ldexp(pos(gen), static_cast<int>(i % 250) - 125));
  while (v.size() % 8 != 0) v.push_back(1.0f);
  return v;
}

TEST(ExpLogTest, BlockFormsFollowThePolynomialBitForBit) {
  const std::vector<float> in = SpecialInputs();
  std::vector<float> out(in.size());
  struct BlockForm {
    const char* name;
    void (*fn)(const float*, float*);
    std::size_t width;
    float (*ref)(float);
    bool needs_avx2;
  };
  const BlockForm forms[] = {{"ExpSSE32", ExpSSE32, 4, RefExp, false},
                             {"ExpAVX32", ExpAVX32, 8, RefExp, true},
                             {"LogSSE32", LogSSE32, 4, RefLog, false},
                             {"LogAVX32", LogAVX32, 8, RefLog, true}};
  for (const BlockForm& f : forms) {
    if (f.needs_avx2 && !HasAVX2()) continue;
    for (std::size_t i = 0; i < in.size(); i += f.width) f.fn(in.data() + i, out.data() + i);
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_TRUE(SameBits(out[i], f.ref(in[i])))
          << f.name << "(" << in[i] << ") = " << out[i] << ", want " << f.ref(in[i]);
    }
  }
}

TEST(ExpLogTest, PolynomialStaysCloseToTheTrueFunction) {
  for (float x = -80.0f; x < 80.0f; x += 0.37f) {
    EXPECT_NEAR(RefExp(x) / std::exp(static_cast<double>(x)), 1.0, 1e-6) << x;
  }
  for (float x = 1e-30f; x < 1e30f; x *= 3.1f) {
    EXPECT_NEAR(RefLog(x), std::log(static_cast<double>(x)), 1e-5) << x;
  }
}

// The two roads of Exp32 and Log32: blocks of 4 (SSE) everywhere, blocks of 8 with AVX2.
struct Road {
  bool avx2;
  std::size_t width;
};

std::vector<Road> Roads() {
  std::vector<Road> roads = {{false, 4}};
  if (HasAVX2()) roads.push_back({true, 8});
  return roads;
}

std::vector<float> Exp(const Road& road, std::vector<float> x) {
  std::vector<float> y(x.size(), -123.0f);
  internal::Exp32With(road.avx2, x, y);
  return y;
}

std::vector<float> Log(const Road& road, std::vector<float> x) {
  std::vector<float> y(x.size(), -123.0f);
  internal::Log32With(road.avx2, x, y);
  return y;
}

TEST(ExpLogTest, DocumentedEdgeCases) {
  using ::testing::Each;
  using ::testing::ElementsAre;
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.avx2 ? "AVX2 road" : "SSE road");
    for (std::size_t n : {16, 8, 9}) {
      EXPECT_THAT(Log(road, std::vector<float>(n, 0.0f)), Each(-kInf)) << n;
    }
    const auto log_neg = Log(road, {-1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_TRUE(std::isnan(log_neg[0]));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(log_neg[i], 0.0f);

    // A NaN in a full block comes out near log(smallest normal); in the tail it stays NaN.
    std::vector<float> nan_block(road.width, 1.0f);
    nan_block[0] = kNaN;
    EXPECT_NEAR(Log(road, nan_block)[0], -87.3365f, 1e-3);
    std::vector<float> nan_tail(road.width + 1, 1.0f);
    nan_tail[road.width] = kNaN;
    EXPECT_TRUE(std::isnan(Log(road, nan_tail)[road.width]));
    // +inf in a block gives about 88.72 (the clamp of the mantissa and exponent).
    std::vector<float> inf_block(road.width, 1.0f);
    inf_block[1] = kInf;
    EXPECT_NEAR(Log(road, inf_block)[1], 88.72f, 0.01f);

    std::vector<float> big(8, 0.0f);
    big[0] = 100;
    const auto e_big = Exp(road, big);
    EXPECT_NEAR(e_big[0], 2.406e38f, 0.001e38f);
    EXPECT_EQ(e_big[1], 1.0f);
    EXPECT_THAT(Exp(road, {100}), ElementsAre(kInf));
    std::vector<float> low(8, 0.0f);
    low[0] = -90;
    EXPECT_EQ(Exp(road, low)[0], 0.0f);
    low[0] = -87;
    EXPECT_NEAR(Exp(road, low)[0], 1.6458e-38f, 0.0001e-38f);
    EXPECT_THAT(Exp(road, {}), ElementsAre());
  }
}

TEST(ExpLogTest, ListDriversUseBlocksThenTheStandardFunction) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(0.001f, 20.0f);
  for (const Road& road : Roads()) {
    for (std::size_t n : {1, 3, 4, 7, 8, 9, 17, 31}) {
      std::vector<float> x(n);
      for (float& v : x) v = d(gen);
      const std::vector<float> y_exp = Exp(road, x), y_log = Log(road, x);
      const std::size_t full = n - n % road.width;
      for (std::size_t i = 0; i < n; ++i) {
        if (i < full) {
          ASSERT_TRUE(SameBits(y_exp[i], RefExp(x[i]))) << n << " " << i;
          ASSERT_TRUE(SameBits(y_log[i], RefLog(x[i]))) << n << " " << i;
        } else {
          ASSERT_EQ(y_exp[i], static_cast<float>(std::exp(static_cast<double>(x[i]))));
          ASSERT_EQ(y_log[i], static_cast<float>(std::log(static_cast<double>(x[i]))));
        }
      }
      // In place gives the same values, zeros included.
      std::vector<float> in_place = x;
      in_place[0] = 0;
      const std::vector<float> separate = Log(road, in_place);
      internal::Log32With(road.avx2, in_place, in_place);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(SameBits(in_place[i], separate[i])) << i;
      EXPECT_EQ(in_place[0], -kInf);
      in_place = x;
      internal::Exp32With(road.avx2, in_place, in_place);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(SameBits(in_place[i], y_exp[i])) << i;
    }
  }
  // The public entries take the processor's road.
  const std::vector<float> x(19, 1.5f);
  std::vector<float> y(19);
  Exp32(x, y);
  EXPECT_EQ(y, Exp({HasAVX2(), HasAVX2() ? 8u : 4u}, x));
  Log32(x, y);
  EXPECT_EQ(y, Log({HasAVX2(), HasAVX2() ? 8u : 4u}, x));

  const std::vector<double> x64 = {0.0, 1.0, -2.5, 700.0};
  std::vector<double> y64(4);
  Exp64(x64, y64);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(y64[i], std::exp(x64[i]));
  Log64({y64.data(), 4}, y64);
  EXPECT_EQ(y64[1], 1.0);
}

using ExpLogDeathTest = ::testing::Test;

TEST_F(ExpLogDeathTest, ShortOutputStopsBeforeWriting) {
  const std::vector<float> x(8, 1.0f);
  std::vector<float> y(7, 5.0f);
  EXPECT_EXIT(Exp32(x, y), ::testing::ExitedWithCode(2),
              "panic: matfuncs: output list of length 7 is shorter than the input's 8");
  const std::vector<double> x64(3, 1.0);
  std::vector<double> y64(1);
  EXPECT_EXIT(Log64(x64, y64), ::testing::ExitedWithCode(2),
              "output list of length 1 is shorter than the input's 3");
}


// ---- GELU ----

using GELUFn = void (*)(std::span<const float>, std::span<float>);

// The vector forms this processor can run.
std::vector<std::pair<const char*, GELUFn>> GELUVectorForms() {
  std::vector<std::pair<const char*, GELUFn>> forms;
  if (HasAVX2() && HasFMA()) forms.emplace_back("AVX", GELUAVX32);
  if (HasAVX512() && HasFMA()) forms.emplace_back("AVX-512", GELUAVX51232);
  return forms;
}

TEST(GELUTest, VectorFormsEqualThePlainFormBitForBit) {
  if (!(HasAVX2() && HasFMA())) GTEST_SKIP() << "no AVX2/FMA";
  std::vector<float> x;
  // Dense random values over [-10, 10], where every road of the vector tangent is taken, the
  // region where 1 + tanh cancels included.
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> wide(-10, 10);
  for (int i = 0; i < 1'000'000; ++i) x.push_back(wide(gen));
  // Every 32-bit number in short runs around the switch of the tangent's roads (|u| = 0.625),
  // zero and the far negative side.
  for (float start : {0.7f, -0.7f, 0.0f, -6.0f, 3.0f}) {
    float v = start;
    for (int i = 0; i < 100'000; ++i) {
      x.push_back(v);
      v = std::nextafter(v, kInf);
    }
  }
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float min_normal = std::numeric_limits<float>::min();
  for (float v : {0.0f, -0.0f, kInf, -kInf, kNaN, -kNaN, big, -big, tiny, -tiny, min_normal,
                  -min_normal, 1e-20f, -1e-20f, 1e20f, -1e20f, 30.0f, -30.0f, 5.0f, -5.0f}) {
    x.push_back(v);
  }
  std::vector<float> want(x.size()), got(x.size());
  GELUScalar32(x, want);
  for (const auto& [name, form] : GELUVectorForms()) {
    form(x, got);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!SameBits(got[i], want[i])) {
        if (++differ <= 5) {
          ADD_FAILURE() << name << ": GELU(" << x[i] << ") = " << got[i] << ", want " << want[i];
        }
      }
    }
    EXPECT_EQ(differ, 0u) << name;
  }
}

TEST(GELUTest, ListsOfEveryLengthInPlace) {
  // The plain form on known values, then the forms on every length up to 9 (the vector forms'
  // partial last blocks), in place.
  const std::vector<float> x = {-3.5f, -1, -0.25f, 0, 0.5f, 1, 2.75f, 8, -10};
  std::vector<float> want(x.size());
  GELUScalar32(x, want);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    EXPECT_EQ(want[i], static_cast<float>(0.5 * v * (1.0 + std::tanh(0.7978845608028654 *
                                                                     (v + 0.044715 * v * v * v)))));
  }
  EXPECT_NEAR(want[5], 0.841192f, 1e-6);
  std::vector<std::pair<const char*, GELUFn>> forms = GELUVectorForms();
  forms.emplace_back("chosen", GELU32);
  for (const auto& [name, form] : forms) {
    for (std::size_t n = 0; n <= x.size(); ++n) {
      std::vector<float> y(x.begin(), x.begin() + n);
      y.push_back(42);
      form({y.data(), n}, y);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(y[i], want[i]) << name << " n=" << n << " i=" << i;
      }
      EXPECT_EQ(y[n], 42) << name << ": wrote past the list, n=" << n;
    }
  }
}

TEST_F(ExpLogDeathTest, GELUShortOutputStopsBeforeWriting) {
  const std::vector<float> x(5, 1.0f);
  std::vector<float> y(4, 5.0f);
  EXPECT_EXIT(GELU32(x, y), ::testing::ExitedWithCode(2),
              "panic: matfuncs: output list of length 4 is shorter than the input's 5");
}

}  // namespace
}  // namespace mirel::mat::matfuncs
