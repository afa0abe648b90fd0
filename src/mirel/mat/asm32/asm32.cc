/*
 * Single-precision SSE2 kernels built on one private Axpy loop. Both Axpy entry points cut the
 * length to the shortest span and call it. MatrixMul calls it once for each nonzero entry of a,
 * adding a scaled row of b into a row of c in place. Each lane does a separate multiply and then
 * an add, so the vector and scalar paths round alike.
 */
#include "mirel/mat/asm32/asm32.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

namespace mirel::mat::asm32 {
namespace {

// True when the address is a multiple of 16 bytes, that is, its low four bits are zero.
inline bool Aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// dst_i = alpha * x_i + y_i over n values (dst may be y): single values until dst is 16-byte
// aligned (at most three), then 16 values per step, then 4, then single values.
void Axpy(float* dst, float alpha, const float* x, const float* y, std::size_t n) {
  std::size_t i = 0;
  // At most three scalar steps, since a float sits on a 4-byte boundary; dst 8 bytes past a
  // 16-byte boundary takes two. Only dst is aligned here, so x and y are still read with unaligned
  // loads.
  for (; i < n && !Aligned16(dst + i); ++i) dst[i] = alpha * x[i] + y[i];
  const __m128 a = _mm_set1_ps(alpha);
  // After the first loop i never exceeds n, so n - i cannot wrap around.
  for (; n - i >= 16; i += 16) {
    const __m128 r0 = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(x + i)), _mm_loadu_ps(y + i));
    const __m128 r1 = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(x + i + 4)), _mm_loadu_ps(y + i + 4));
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(x + i + 8)), _mm_loadu_ps(y + i + 8));
    const __m128 r3 = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(x + i + 12)), _mm_loadu_ps(y + i + 12));
    _mm_storeu_ps(dst + i, r0);
    _mm_storeu_ps(dst + i + 4, r1);
    _mm_storeu_ps(dst + i + 8, r2);
    _mm_storeu_ps(dst + i + 12, r3);
  }
  for (; n - i >= 4; i += 4) {
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(x + i)), _mm_loadu_ps(y + i)));
  }
  for (; i < n; ++i) dst[i] = alpha * x[i] + y[i];
}

}  // namespace

void AxpyUnitary(float alpha, std::span<const float> x, std::span<float> y) {
  Axpy(y.data(), alpha, x.data(), y.data(), std::min(x.size(), y.size()));
}

void AxpyUnitaryTo(std::span<float> dst, float alpha, std::span<const float> x,
                   std::span<const float> y) {
  Axpy(dst.data(), alpha, x.data(), y.data(), std::min({x.size(), y.size(), dst.size()}));
}

void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const float> a,
               std::span<const float> b, std::span<float> c) {
  for (std::size_t i = 0; i < m; ++i) {
    float* crow = c.data() + i * p;
    for (std::size_t k = 0; k < n; ++k) {
      const float v = a[i * n + k];
      if (v == 0) continue;
      Axpy(crow, v, b.data() + k * p, crow, p);
    }
  }
}

}  // namespace mirel::mat::asm32
