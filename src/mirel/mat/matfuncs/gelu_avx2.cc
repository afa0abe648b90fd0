// AVX2 form of the 32-bit GELU (compiled with -mavx2 -mfma): four values at a time in 64-bit
// lanes, with the same operations as the plain form except for the hyperbolic tangent, which is a
// vector approximation within 2^-50 of the standard function. The result
// is rounded to 32 bits only where that rounding cannot depend on the difference: a value whose
// 64-bit result lies within the error bound of a rounding boundary of the 32-bit format (half-way
// between two neighbours), or that is not an ordinary finite number, is recomputed by the caller's
// exact function (except far on the negative side, where both roads give exactly -0). So every
// result equals the plain form's.
#include "mirel/mat/matfuncs/avx_common.h"
#include "mirel/mat/matfuncs/avx_entry.h"

namespace mirel::mat::matfuncs {
namespace {

inline __m256d Fma(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }

// e^x for 0 <= x <= 40: x = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to the
// 13th power (truncation error below 2^-52 on that range), scaled by 2^k through the exponent bits.
__attribute__((always_inline)) inline __m256d Exp(__m256d x) {
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 split so that k * kLn2Hi is exact for |k| < 2^11.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  __m256d r = Fma(k, _mm256_set1_pd(-kLn2Hi), x);
  r = Fma(k, _mm256_set1_pd(-kLn2Lo), r);
  // sum of r^i / i! for i <= 13, evaluated in a tree (Estrin's scheme) to keep the chain short.
  auto c = [](double v) { return _mm256_set1_pd(v); };
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d r8 = _mm256_mul_pd(r4, r4);
  const __m256d q0 = Fma(r, c(1.0), c(1.0));
  const __m256d q1 = Fma(r, c(1.0 / 6), c(1.0 / 2));
  const __m256d q2 = Fma(r, c(1.0 / 120), c(1.0 / 24));
  const __m256d q3 = Fma(r, c(1.0 / 5040), c(1.0 / 720));
  const __m256d q4 = Fma(r, c(1.0 / 362880), c(1.0 / 40320));
  const __m256d q5 = Fma(r, c(1.0 / 39916800), c(1.0 / 3628800));
  const __m256d q6 = Fma(r, c(1.0 / 6227020800), c(1.0 / 479001600));
  const __m256d o0 = Fma(Fma(q3, r2, q2), r4, Fma(q1, r2, q0));
  const __m256d o1 = Fma(q6, r4, Fma(q5, r2, q4));
  const __m256d p = Fma(o1, r8, o0);
  const __m128i ki = _mm256_cvtpd_epi32(k);
  const __m256i bits =
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ki), _mm256_set1_epi64x(1023)), 52);
  return _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
}

// tanh(u) = 1 - 2/(e^(2|u|) + 1) with the sign of u (e^(2|u|) capped at e^40, past which the
// result rounds to 1 anyway). Near 0 the subtraction cancels, so the error is bounded in absolute
// terms only: below 2^-50, which is all the caller's error bound asks.
__attribute__((always_inline)) inline __m256d Tanh(__m256d u) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d a = _mm256_andnot_pd(sign, u);
  const __m256d e = Exp(_mm256_min_pd(_mm256_add_pd(a, a), _mm256_set1_pd(40.0)));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d t = _mm256_sub_pd(one, _mm256_div_pd(_mm256_set1_pd(2.0), _mm256_add_pd(e, one)));
  return _mm256_or_pd(t, _mm256_and_pd(sign, u));
}

// GELU of four values. Returns the 32-bit results and, in `redo`, a 4-bit mask of the lanes to
// recompute exactly.
__attribute__((always_inline)) inline __m128 Gelu4(const float* x, int* redo) {
  const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x));
  // The plain form's operations, in its order: 0.5 * v * (1 + tanh(c * (v + 0.044715 * v^3))).
  const __m256d v3 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.044715), v), v), v);
  const __m256d u = _mm256_mul_pd(_mm256_set1_pd(0.7978845608028654), _mm256_add_pd(v, v3));
  const __m256d half_v = _mm256_mul_pd(_mm256_set1_pd(0.5), v);
  const __m256d y = _mm256_mul_pd(half_v, _mm256_add_pd(_mm256_set1_pd(1.0), Tanh(u)));
  const __m128 f = _mm256_cvtpd_ps(y);

  // Error bound of y against the plain form: the two tangents differ by less than 2^-49 (the
  // standard one is within a few units of 2^-53 of the true value, which is below 1), scaled by
  // |v / 2|, plus the roundings of the sum and the product, each below 2^-53 |y|. Taken with a
  // wide margin.
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d ay = _mm256_and_pd(abs_mask, y);
  const __m256d bound = _mm256_mul_pd(_mm256_add_pd(_mm256_and_pd(abs_mask, half_v), ay),
                                      _mm256_set1_pd(0x1p-46));
  // The 32-bit neighbours of |f| below and above, and the half-way points to them.
  const __m128i fbits = _mm_and_si128(_mm_castps_si128(f), _mm_set1_epi32(0x7fffffff));
  const __m256d af = _mm256_cvtps_pd(_mm_castsi128_ps(fbits));
  const __m256d below =
      _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(fbits, _mm_set1_epi32(1))));
  const __m256d above =
      _mm256_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(fbits, _mm_set1_epi32(1))));
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d low_mid = _mm256_mul_pd(_mm256_add_pd(af, below), half);
  const __m256d high_mid = _mm256_mul_pd(_mm256_add_pd(af, above), half);
  // Safe: clear of both half-way points, and |f| a normal 32-bit number well inside the range
  // (this also rejects zero, infinity and NaN results, and so every input that is not finite).
  const __m256d safe = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(ay, _mm256_add_pd(low_mid, bound), _CMP_GT_OQ),
                    _mm256_cmp_pd(ay, _mm256_sub_pd(high_mid, bound), _CMP_LT_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(af, _mm256_set1_pd(0x1p-120), _CMP_GE_OQ),
                    _mm256_cmp_pd(af, _mm256_set1_pd(0x1p120), _CMP_LE_OQ)));
  // Far on the negative side both tangents are exactly -1 (the true value is within 2^-62 of it)
  // and the result is -0; a finite v gives a finite u.
  const __m256d zero_side =
      _mm256_and_pd(_mm256_cmp_pd(u, _mm256_set1_pd(-22.0), _CMP_LE_OQ),
                    _mm256_cmp_pd(u, _mm256_set1_pd(-0x1p1000), _CMP_GT_OQ));
  *redo = ~_mm256_movemask_pd(_mm256_or_pd(safe, zero_side)) & 0xf;
  return f;
}

}  // namespace

namespace avx {
void GELU32(const float* x, float* y, std::size_t n, float (*exact)(float)) {
  // Recomputes the lanes of one block of four that the vector road left; x may be y, so the
  // inputs are kept before the block is stored.
  auto store = [exact](const float* in, float* out, __m128 f, int redo) {
    if (redo == 0) {
      _mm_storeu_ps(out, f);
      return;
    }
    float keep[4];
    _mm_storeu_ps(keep, _mm_loadu_ps(in));
    _mm_storeu_ps(out, f);
    for (int l = 0; l < 4; ++l) {
      if (redo & (1 << l)) out[l] = exact(keep[l]);
    }
  };
  std::size_t i = 0;
  int redo = 0, redo2 = 0;
  // Two independent blocks per step.
  for (; i + 8 <= n; i += 8) {
    const __m128 f = Gelu4(x + i, &redo);
    const __m128 f2 = Gelu4(x + i + 4, &redo2);
    store(x + i, y + i, f, redo);
    store(x + i + 4, y + i + 4, f2, redo2);
  }
  for (; i + 4 <= n; i += 4) store(x + i, y + i, Gelu4(x + i, &redo), redo);
  if (i < n) {
    float in[4] = {1, 1, 1, 1}, out[4];
    for (std::size_t l = 0; i + l < n; ++l) in[l] = x[i + l];
    _mm_storeu_ps(out, Gelu4(in, &redo));
    for (std::size_t l = 0; i + l < n; ++l) y[i + l] = (redo & (1 << l)) ? exact(in[l]) : out[l];
  }
}
}  // namespace avx

}  // namespace mirel::mat::matfuncs
