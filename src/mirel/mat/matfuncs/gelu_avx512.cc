// AVX-512 form of the 32-bit GELU (compiled with -mavx512f -mavx512dq -mavx512bw -mavx512vl
// -mfma): the AVX2 form's operations (gelu_avx2.cc) on eight 64-bit lanes instead of four, step
// for step, so each lane's 64-bit result and its check against the rounding boundaries are the
// same as there; lanes the check leaves are recomputed by the caller's exact function, and every
// result equals the plain form's.
#include <immintrin.h>

#include <cstddef>

#include "mirel/mat/matfuncs/avx512_entry.h"

// GCC 12 warns falsely inside many AVX-512 intrinsics (their unused merge source).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace mirel::mat::matfuncs {
namespace {

inline __m512d Fma(__m512d a, __m512d b, __m512d c) { return _mm512_fmadd_pd(a, b, c); }
inline __m512d C(double v) { return _mm512_set1_pd(v); }

// e^x for 0 <= x <= 40, as in the AVX2 form.
__attribute__((always_inline)) inline __m512d Exp(__m512d x) {
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, C(1.4426950408889634)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  __m512d r = Fma(k, C(-kLn2Hi), x);
  r = Fma(k, C(-kLn2Lo), r);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d r8 = _mm512_mul_pd(r4, r4);
  const __m512d q0 = Fma(r, C(1.0), C(1.0));
  const __m512d q1 = Fma(r, C(1.0 / 6), C(1.0 / 2));
  const __m512d q2 = Fma(r, C(1.0 / 120), C(1.0 / 24));
  const __m512d q3 = Fma(r, C(1.0 / 5040), C(1.0 / 720));
  const __m512d q4 = Fma(r, C(1.0 / 362880), C(1.0 / 40320));
  const __m512d q5 = Fma(r, C(1.0 / 39916800), C(1.0 / 3628800));
  const __m512d q6 = Fma(r, C(1.0 / 6227020800), C(1.0 / 479001600));
  const __m512d o0 = Fma(Fma(q3, r2, q2), r4, Fma(q1, r2, q0));
  const __m512d o1 = Fma(q6, r4, Fma(q5, r2, q4));
  const __m512d p = Fma(o1, r8, o0);
  const __m256i ki = _mm512_cvtpd_epi32(k);
  const __m512i bits =
      _mm512_slli_epi64(_mm512_add_epi64(_mm512_cvtepi32_epi64(ki), _mm512_set1_epi64(1023)), 52);
  return _mm512_mul_pd(p, _mm512_castsi512_pd(bits));
}

// tanh(u) = 1 - 2/(e^(2|u|) + 1) with the sign of u, as in the AVX2 form.
__attribute__((always_inline)) inline __m512d Tanh(__m512d u) {
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
  const __m512d a = _mm512_castsi512_pd(_mm512_andnot_si512(sign, _mm512_castpd_si512(u)));
  const __m512d e = Exp(_mm512_min_pd(_mm512_add_pd(a, a), C(40.0)));
  const __m512d t = _mm512_sub_pd(C(1.0), _mm512_div_pd(C(2.0), _mm512_add_pd(e, C(1.0))));
  return _mm512_castsi512_pd(_mm512_or_si512(
      _mm512_castpd_si512(t), _mm512_and_si512(sign, _mm512_castpd_si512(u))));
}

// GELU of eight values. Returns the 32-bit results and, in `redo`, the mask of the lanes to
// recompute exactly. The bound and the checks are the AVX2 form's.
__attribute__((always_inline)) inline __m256 Gelu8(__m256 x, __mmask8* redo) {
  const __m512d v = _mm512_cvtps_pd(x);
  const __m512d v3 = _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(C(0.044715), v), v), v);
  const __m512d u = _mm512_mul_pd(C(0.7978845608028654), _mm512_add_pd(v, v3));
  const __m512d half_v = _mm512_mul_pd(C(0.5), v);
  const __m512d y = _mm512_mul_pd(half_v, _mm512_add_pd(C(1.0), Tanh(u)));
  const __m256 f = _mm512_cvtpd_ps(y);

  const __m512i abs_mask = _mm512_set1_epi64(0x7fffffffffffffff);
  const __m512d ay = _mm512_castsi512_pd(_mm512_and_si512(abs_mask, _mm512_castpd_si512(y)));
  const __m512d ahalf_v =
      _mm512_castsi512_pd(_mm512_and_si512(abs_mask, _mm512_castpd_si512(half_v)));
  const __m512d bound = _mm512_mul_pd(_mm512_add_pd(ahalf_v, ay), C(0x1p-46));
  const __m256i fbits = _mm256_and_si256(_mm256_castps_si256(f), _mm256_set1_epi32(0x7fffffff));
  const __m512d af = _mm512_cvtps_pd(_mm256_castsi256_ps(fbits));
  const __m512d below =
      _mm512_cvtps_pd(_mm256_castsi256_ps(_mm256_sub_epi32(fbits, _mm256_set1_epi32(1))));
  const __m512d above =
      _mm512_cvtps_pd(_mm256_castsi256_ps(_mm256_add_epi32(fbits, _mm256_set1_epi32(1))));
  const __m512d low_mid = _mm512_mul_pd(_mm512_add_pd(af, below), C(0.5));
  const __m512d high_mid = _mm512_mul_pd(_mm512_add_pd(af, above), C(0.5));
  const __mmask8 safe = _mm512_cmp_pd_mask(ay, _mm512_add_pd(low_mid, bound), _CMP_GT_OQ) &
                        _mm512_cmp_pd_mask(ay, _mm512_sub_pd(high_mid, bound), _CMP_LT_OQ) &
                        _mm512_cmp_pd_mask(af, C(0x1p-120), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(af, C(0x1p120), _CMP_LE_OQ);
  const __mmask8 zero_side = _mm512_cmp_pd_mask(u, C(-22.0), _CMP_LE_OQ) &
                             _mm512_cmp_pd_mask(u, C(-0x1p1000), _CMP_GT_OQ);
  *redo = static_cast<__mmask8>(~(safe | zero_side));
  return f;
}

}  // namespace

namespace avx512 {
void GELU32(const float* x, float* y, std::size_t n, float (*exact)(float)) {
  // Recomputes the lanes of one block of eight that the vector road left; x may be y, so the
  // inputs are kept before the block is stored.
  auto store = [exact](__m256 in, float* out, __m256 f, __mmask8 redo) {
    _mm256_storeu_ps(out, f);
    if (redo == 0) return;
    alignas(32) float keep[8];
    _mm256_store_ps(keep, in);
    for (int l = 0; l < 8; ++l) {
      if (redo & (1u << l)) out[l] = exact(keep[l]);
    }
  };
  std::size_t i = 0;
  __mmask8 redo = 0, redo2 = 0;
  // Two independent blocks per step.
  for (; i + 16 <= n; i += 16) {
    const __m256 in = _mm256_loadu_ps(x + i), in2 = _mm256_loadu_ps(x + i + 8);
    const __m256 f = Gelu8(in, &redo);
    const __m256 f2 = Gelu8(in2, &redo2);
    store(in, y + i, f, redo);
    store(in2, y + i + 8, f2, redo2);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 in = _mm256_loadu_ps(x + i);
    store(in, y + i, Gelu8(in, &redo), redo);
  }
  if (i < n) {
    // The last values, the lanes past the end filled with ones (never stored).
    const __mmask8 live = static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m256 in = _mm256_mask_loadu_ps(_mm256_set1_ps(1.0f), live, x + i);
    const __m256 f = Gelu8(in, &redo);
    alignas(32) float keep[8], out[8];
    _mm256_store_ps(keep, in);
    _mm256_store_ps(out, f);
    for (std::size_t l = 0; i + l < n; ++l) y[i + l] = (redo & (1u << l)) ? exact(keep[l]) : out[l];
  }
}
}  // namespace avx512

}  // namespace mirel::mat::matfuncs

#pragma GCC diagnostic pop
