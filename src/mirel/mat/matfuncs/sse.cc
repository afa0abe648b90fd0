// SSE forms of the list kernels (baseline x86-64: SSE2 only; the horizontal sums use shuffles,
// which add in the same order as the SSE3 horizontal additions would).
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "mirel/mat/matfuncs/cephes.h"
#include "mirel/mat/matfuncs/matfuncs.h"
#include "mirel/mat/matfuncs/order.h"

namespace mirel::mat::matfuncs {
namespace {

// One 128-bit register of T, with the operations the kernels need.
template <typename T>
struct Sse;

// Four float lanes. Horizontal adds the lanes as (v0+v1)+(v2+v3), so the last step of every
// reduction has one fixed order. LoadA needs a 16-byte aligned address; LoadU does not.
template <>
struct Sse<float> {
  using V = __m128;
  static constexpr std::size_t kLanes = 4;
  static V Zero() { return _mm_setzero_ps(); }
  static V Set1(float c) { return _mm_set1_ps(c); }
  static V LoadU(const float* p) { return _mm_loadu_ps(p); }
  static V LoadA(const float* p) { return _mm_load_ps(p); }
  static void StoreU(float* p, V v) { _mm_storeu_ps(p, v); }
  static V Add(V a, V b) { return _mm_add_ps(a, b); }
  static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V Div(V a, V b) { return _mm_div_ps(a, b); }
  // Lane 0 of a plus v (other lanes kept).
  static V AddLane0(V a, float v) { return _mm_add_ss(a, _mm_set_ss(v)); }
  // (V0 + V1) + (V2 + V3).
  static float Horizontal(V v) {
    const V odd = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1));  // v1 v1 v3 v3
    const V pairs = _mm_add_ps(v, odd);                           // v0+v1 . v2+v3 .
    const V high = _mm_movehl_ps(pairs, pairs);                   // v2+v3 ...
    return _mm_cvtss_f32(_mm_add_ss(pairs, high));
  }
};

// Two double lanes with the same operations as the float form. Horizontal here is a single
// addition of lane 1 to lane 0.
template <>
struct Sse<double> {
  using V = __m128d;
  static constexpr std::size_t kLanes = 2;
  static V Zero() { return _mm_setzero_pd(); }
  static V Set1(double c) { return _mm_set1_pd(c); }
  static V LoadU(const double* p) { return _mm_loadu_pd(p); }
  static V LoadA(const double* p) { return _mm_load_pd(p); }
  static void StoreU(double* p, V v) { _mm_storeu_pd(p, v); }
  static V Add(V a, V b) { return _mm_add_pd(a, b); }
  static V Sub(V a, V b) { return _mm_sub_pd(a, b); }
  static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V Div(V a, V b) { return _mm_div_pd(a, b); }
  static V AddLane0(V a, double v) { return _mm_add_sd(a, _mm_set_sd(v)); }
  // V0 + V1.
  static double Horizontal(V v) { return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v))); }
};

// True when the low four address bits are zero, which is the alignment LoadA requires. The kernels
// step through single values until their aligned list reaches such an address.
inline bool Aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// Operation tags: Scalar serves the head and tail values and Vec<R> serves whole registers, so one
// loop template covers each operation. In WithConst the constant is the left operand.
struct AddOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a + b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Add(a, b);
  }
};
struct SubOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a - b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Sub(a, b);
  }
};
struct MulOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a * b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Mul(a, b);
  }
};
struct DivOp {
  template <typename T>
  static T Scalar(T a, T b) {
    return a / b;
  }
  template <typename R>
  static typename R::V Vec(typename R::V a, typename R::V b) {
    return R::Div(a, b);
  }
};

// y_i = x1_i op x2_i: single values until x2 is 16-byte aligned, then 16 registers, then one
// register, then single values.
template <typename T, typename Op>
void Binary(std::span<const T> x1s, std::span<const T> x2s, std::span<T> ys) {
  using R = Sse<T>;
  constexpr std::size_t L = R::kLanes;
  const std::size_t n = x1s.size();
  const T* x1 = x1s.data();
  const T* x2 = x2s.data();
  T* y = ys.data();
  std::size_t i = 0;
  // The length comes from x1 only, so x2 and y must hold at least n values. Only x2 is brought to
  // alignment; x1 and y use unaligned access. Example: floats with x2 8 bytes past a 16-byte
  // boundary take two single values here first.
  for (; i < n && !Aligned16(x2 + i); ++i) y[i] = Op::Scalar(x1[i], x2[i]);
  // i never exceeds n, so n - i cannot wrap. All 16 results are computed before any is stored. For
  // floats one pass covers 64 values.
  for (; n - i >= 16 * L; i += 16 * L) {
    typename R::V v[16];
    for (std::size_t r = 0; r < 16; ++r) {
      v[r] = Op::template Vec<R>(R::LoadU(x1 + i + r * L), R::LoadA(x2 + i + r * L));
    }
    for (std::size_t r = 0; r < 16; ++r) R::StoreU(y + i + r * L, v[r]);
  }
  // Whatever is left after the 16-register passes goes one register at a time, and the last loop
  // handles the final values below one register.
  for (; n - i >= L; i += L) {
    R::StoreU(y + i, Op::template Vec<R>(R::LoadU(x1 + i), R::LoadA(x2 + i)));
  }
  for (; i < n; ++i) y[i] = Op::Scalar(x1[i], x2[i]);
}

// y_i = c op x_i in steps of 14, 8, 4 and 1 registers, then single values.
template <typename T, typename Op, std::size_t Regs>
std::size_t ConstStep(typename Sse<T>::V c, const T* x, T* y, std::size_t n, std::size_t i) {
  using R = Sse<T>;
  constexpr std::size_t L = R::kLanes;
  // Returns the advanced index, so each call starts where the larger step stopped. Example: 70
  // floats take one step of 14 registers (56 values), none of 8 or 4, three of 1 (reaching 68),
  // and then two single values in WithConst.
  for (; n - i >= Regs * L; i += Regs * L) {
    typename R::V v[Regs];
    for (std::size_t r = 0; r < Regs; ++r) v[r] = Op::template Vec<R>(c, R::LoadU(x + i + r * L));
    for (std::size_t r = 0; r < Regs; ++r) R::StoreU(y + i + r * L, v[r]);
  }
  return i;
}

template <typename T, typename Op>
void WithConst(T c, std::span<const T> xs, std::span<T> ys) {
  using R = Sse<T>;
  const std::size_t n = xs.size();
  const T* x = xs.data();
  T* y = ys.data();
  // The constant is broadcast once and reused by every step size.
  const typename R::V cv = R::Set1(c);
  std::size_t i = 0;
  i = ConstStep<T, Op, 14>(cv, x, y, n, i);
  i = ConstStep<T, Op, 8>(cv, x, y, n, i);
  i = ConstStep<T, Op, 4>(cv, x, y, n, i);
  i = ConstStep<T, Op, 1>(cv, x, y, n, i);
  for (; i < n; ++i) y[i] = Op::Scalar(c, x[i]);
}

// Sum (x1 == nullptr) or dot product in the fixed order described in the header.
template <typename T, bool kDot>
T Reduce(const T* x1, const T* x2, std::size_t n) {
  using R = Sse<T>;
  constexpr std::size_t L = R::kLanes;
  typename R::V a = R::Zero();
  typename R::V b = R::Zero();
  std::size_t i = 0;
  // For a sum x1 is null. kDot is fixed at compile time and selects the x1 branch only when it is
  // true, so a sum never reads x1.
  auto value = [&](std::size_t j) -> T { return kDot ? x1[j] * x2[j] : x2[j]; };
  auto reg = [&](std::size_t j) -> typename R::V {
    return kDot ? R::Mul(R::LoadU(x1 + j), R::LoadA(x2 + j)) : R::LoadA(x2 + j);
  };
  // Head values go one by one into lane 0 of A, in list order, until x2 is 16-byte aligned.
  for (; i < n && !Aligned16(x2 + i); ++i) a = R::AddLane0(a, value(i));
  const std::size_t regs = (n - i) / L;
  // Example: with 27 registers left, BlockRegisters gives 26 (14+8+4). The loop of four then runs
  // six times (24 registers), the pair loop runs once, and one register goes to A alone.
  const std::size_t block_regs = BlockRegisters(regs);
  const std::size_t block_end = i + block_regs * L;
  // Registers of the 14/8/4 blocks alternate between A and B (every block size is even).
  for (; i + 4 * L <= block_end; i += 4 * L) {
    const typename R::V r0 = reg(i), r1 = reg(i + L), r2 = reg(i + 2 * L), r3 = reg(i + 3 * L);
    a = R::Add(a, r0);
    b = R::Add(b, r1);
    a = R::Add(a, r2);
    b = R::Add(b, r3);
  }
  for (; i < block_end; i += 2 * L) {
    a = R::Add(a, reg(i));
    b = R::Add(b, reg(i + L));
  }
  // Registers past the blocks go to A only, then single values go into lane 0 of A. With n = 0
  // nothing is added and the result is 0.
  for (; n - i >= L; i += L) a = R::Add(a, reg(i));
  for (; i < n; ++i) a = R::AddLane0(a, value(i));
  return R::Horizontal(R::Add(a, b));
}

// DotProdRows: the same order as Reduce<T, true> row by row, four rows at a time (x is the
// aligned list, common to every row, so all rows share the alignment step).
template <typename T>
void Rows(std::size_t m, std::size_t k, const T* a, std::size_t lda, const T* x, T* y) {
  using R = Sse<T>;
  constexpr std::size_t L = R::kLanes;
  // The head is computed from x alone because x is common to every row, so all rows split at the
  // same points.
  std::size_t head = 0;
  while (head < k && !Aligned16(x + head)) ++head;
  const std::size_t regs = (k - head) / L;
  const std::size_t block_end = head + BlockRegisters(regs) * L;
  const std::size_t reg_end = head + regs * L;
  std::size_t row = 0;
  // Each pass loads x once for four rows. Every row gets the same products and the same sequence
  // of additions to A and B as Reduce<T, true>(row, x, k). Rows done here and rows done by the
  // fallback below therefore give identical values.
  for (; row + 4 <= m; row += 4) {
    const T* r[4] = {a + row * lda, a + (row + 1) * lda, a + (row + 2) * lda, a + (row + 3) * lda};
    typename R::V acc_a[4], acc_b[4];
    for (int q = 0; q < 4; ++q) acc_a[q] = acc_b[q] = R::Zero();
    std::size_t i = 0;
    for (; i < head; ++i) {
      for (int q = 0; q < 4; ++q) acc_a[q] = R::AddLane0(acc_a[q], r[q][i] * x[i]);
    }
    for (; i < block_end; i += 2 * L) {
      const typename R::V v0 = R::LoadA(x + i), v1 = R::LoadA(x + i + L);
      for (int q = 0; q < 4; ++q) {
        acc_a[q] = R::Add(acc_a[q], R::Mul(R::LoadU(r[q] + i), v0));
        acc_b[q] = R::Add(acc_b[q], R::Mul(R::LoadU(r[q] + i + L), v1));
      }
    }
    for (; i < reg_end; i += L) {
      const typename R::V v0 = R::LoadA(x + i);
      for (int q = 0; q < 4; ++q) acc_a[q] = R::Add(acc_a[q], R::Mul(R::LoadU(r[q] + i), v0));
    }
    for (; i < k; ++i) {
      for (int q = 0; q < 4; ++q) acc_a[q] = R::AddLane0(acc_a[q], r[q][i] * x[i]);
    }
    for (int q = 0; q < 4; ++q) y[row + q] = R::Horizontal(R::Add(acc_a[q], acc_b[q]));
  }
  // The last 0 to 3 rows go through Reduce one at a time.
  for (; row < m; ++row) y[row] = Reduce<T, true>(a + row * lda, x, k);
}

}  // namespace

void AddSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  Binary<float, AddOp>(x1, x2, y);
}
void AddSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  Binary<double, AddOp>(x1, x2, y);
}
void SubSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  Binary<float, SubOp>(x1, x2, y);
}
void SubSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  Binary<double, SubOp>(x1, x2, y);
}
void DivSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  Binary<float, DivOp>(x1, x2, y);
}
void DivSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  Binary<double, DivOp>(x1, x2, y);
}
void AddConstSSE32(float c, std::span<const float> x, std::span<float> y) {
  WithConst<float, AddOp>(c, x, y);
}
void AddConstSSE64(double c, std::span<const double> x, std::span<double> y) {
  WithConst<double, AddOp>(c, x, y);
}
void MulConstSSE32(float c, std::span<const float> x, std::span<float> y) {
  WithConst<float, MulOp>(c, x, y);
}
void MulConstSSE64(double c, std::span<const double> x, std::span<double> y) {
  WithConst<double, MulOp>(c, x, y);
}
// Reduce sums and aligns its second list; x1 is null here.
float SumSSE32(std::span<const float> x) {
  return Reduce<float, false>(nullptr, x.data(), x.size());
}
double SumSSE64(std::span<const double> x) {
  return Reduce<double, false>(nullptr, x.data(), x.size());
}
// The length is taken from x1. x2 is the list brought to alignment and must hold at least as many
// values.
float DotProdSSE32(std::span<const float> x1, std::span<const float> x2) {
  return Reduce<float, true>(x1.data(), x2.data(), x1.size());
}
double DotProdSSE64(std::span<const double> x1, std::span<const double> x2) {
  return Reduce<double, true>(x1.data(), x2.data(), x1.size());
}
void DotProdRowsSSE32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x,
                      float* y) {
  Rows<float>(m, k, a, lda, x, y);
}

// Computes four exponentials at once. The input is clamped to [kExpLo, kExpHi] and written as fx
// whole powers of two plus a remainder. The remainder goes through a polynomial, and the result is
// scaled by 2^fx, built directly in the exponent bits.
void ExpSSE32(const float* xp, float* yp) {
  using namespace cephes;
  __m128 x = _mm_loadu_ps(xp);
  x = _mm_min_ps(x, _mm_set1_ps(kExpHi));  // a NaN lane takes the bound
  x = _mm_max_ps(x, _mm_set1_ps(kExpLo));
  // Adding 0.5 and then taking the floor below rounds x·log2e to the nearest whole number.
  __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(kLog2e)), _mm_set1_ps(0.5f));
  // floor: truncate, then subtract 1 where the truncated value is above fx.
  const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
  // Example: fx = -1.3 truncates to -1, which is above fx, so the result is -2. fx = 2.7 truncates
  // to 2, which is kept.
  fx = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, fx), _mm_set1_ps(1.0f)));
  // The remainder x - fx·(kExpC1 + kExpC2) is formed in two subtractions rather than one.
  x = _mm_add_ps(x, _mm_mul_ps(fx, _mm_set1_ps(-kExpC1)));
  x = _mm_add_ps(x, _mm_mul_ps(fx, _mm_set1_ps(-kExpC2)));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(kExpP[0]);
  // Horner evaluation over the six kExpP coefficients; the next line forms 1 + x + x²·P(x).
  for (int i = 1; i < 6; ++i) y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kExpP[i]));
  y = _mm_add_ps(_mm_add_ps(x, _mm_mul_ps(y, z)), _mm_set1_ps(1.0f));
  __m128i k = _mm_cvttps_epi32(fx);
  // fx plus the float exponent bias 127, shifted into the exponent field, is the bit pattern of
  // 2^fx. Example: fx = 3 gives 130 << 23, the bits of 8.0f.
  k = _mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(0x7f)), 23);
  _mm_storeu_ps(yp, _mm_mul_ps(y, _mm_castsi128_ps(k)));
}

// Computes four natural logarithms at once. x is split into a mantissa m in [0.5, 1) and an
// exponent e with x = m·2^e, and m is moved near 1. A polynomial gives its logarithm, and e times
// kLogQ1 and kLogQ2 is added.
void LogSSE32(const float* xp, float* yp) {
  using namespace cephes;
  __m128 x = _mm_loadu_ps(xp);
  // Lanes with x <= 0 are marked here. After the OR at the end they hold all-one bits, which read
  // as NaN.
  const __m128 invalid = _mm_cmple_ps(x, _mm_setzero_ps());
  x = _mm_max_ps(x, _mm_set1_ps(kMinNorm));  // a NaN lane takes the bound
  // After the clamp x is positive, so shifting out the 23 mantissa bits leaves only the biased
  // exponent.
  __m128i bits = _mm_srli_epi32(_mm_castps_si128(x), 23);
  x = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(~0x7f800000)));
  // The mantissa is kept and given the exponent of 0.5, so m lies in [0.5, 1).
  x = _mm_or_ps(x, _mm_set1_ps(0.5f));
  bits = _mm_sub_epi32(bits, _mm_set1_epi32(0x7f));
  // Unbiasing and adding 1 match m in [0.5, 1). Example: for x = 8 the biased exponent 130 gives e
  // = 4 and m = 0.5, and 0.5·2^4 = 8.
  __m128 e = _mm_add_ps(_mm_cvtepi32_ps(bits), _mm_set1_ps(1.0f));
  const __m128 small = _mm_cmplt_ps(x, _mm_set1_ps(kSqrtHalf));
  const __m128 keep = _mm_and_ps(x, small);
  x = _mm_sub_ps(x, _mm_set1_ps(1.0f));
  e = _mm_sub_ps(e, _mm_and_ps(_mm_set1_ps(1.0f), small));
  // Where m < kSqrtHalf the value used is 2m - 1 and e drops by one; elsewhere it is m - 1. keep
  // is m in those lanes and zero in the others, so the sum gives 2m - 1 without a branch.
  x = _mm_add_ps(x, keep);
  const __m128 z = _mm_mul_ps(x, x);
  __m128 y = _mm_set1_ps(kLogP[0]);
  // Horner evaluation over the nine kLogP coefficients; the next two products turn it into
  // x³·P(x).
  for (int i = 1; i < 9; ++i) y = _mm_add_ps(_mm_mul_ps(y, x), _mm_set1_ps(kLogP[i]));
  y = _mm_mul_ps(y, x);
  y = _mm_mul_ps(y, z);
  y = _mm_add_ps(y, _mm_mul_ps(e, _mm_set1_ps(kLogQ1)));
  y = _mm_add_ps(y, _mm_mul_ps(z, _mm_set1_ps(-0.5f)));
  x = _mm_add_ps(x, y);
  // The result is x + (x³·P(x) + e·kLogQ1 - x²/2) + e·kLogQ2, added in that order.
  x = _mm_add_ps(x, _mm_mul_ps(e, _mm_set1_ps(kLogQ2)));
  _mm_storeu_ps(yp, _mm_or_ps(x, invalid));
}

}  // namespace mirel::mat::matfuncs
