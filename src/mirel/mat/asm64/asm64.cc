/*
 * Double-precision SSE2 kernels: an Axpy loop shared by both Axpy entry points and MatrixMul, a
 * running sum, and a gemv without transpose. GemvN clears y when beta is 0. It then splits the
 * rows into blocks of four, two and one, gets each block's dot products with x from RowSums, and
 * stores alpha·sum + beta·y. At turns a logical index into a memory offset, so negative strides
 * work for both x and y.
 */
#include "mirel/mat/asm64/asm64.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

namespace mirel::mat::asm64 {
namespace {

inline bool Aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// dst_i = alpha * x_i + y_i over n values (dst may be y): one value when dst is not 16-byte
// aligned, then 8 values per step, then 2, then at most one.
void Axpy(double* dst, double alpha, const double* x, const double* y, std::size_t n) {
  std::size_t i = 0;
  // A double sits on an 8-byte boundary, so one scalar step is enough to bring dst + 1 onto a
  // 16-byte boundary; with n = 0 nothing is touched.
  if (n > 0 && !Aligned16(dst)) {
    dst[0] = alpha * x[0] + y[0];
    i = 1;
  }
  const __m128d a = _mm_set1_pd(alpha);
  for (; n - i >= 8; i += 8) {
    const __m128d r0 = _mm_add_pd(_mm_mul_pd(a, _mm_loadu_pd(x + i)), _mm_loadu_pd(y + i));
    const __m128d r1 = _mm_add_pd(_mm_mul_pd(a, _mm_loadu_pd(x + i + 2)), _mm_loadu_pd(y + i + 2));
    const __m128d r2 = _mm_add_pd(_mm_mul_pd(a, _mm_loadu_pd(x + i + 4)), _mm_loadu_pd(y + i + 4));
    const __m128d r3 = _mm_add_pd(_mm_mul_pd(a, _mm_loadu_pd(x + i + 6)), _mm_loadu_pd(y + i + 6));
    _mm_storeu_pd(dst + i, r0);
    _mm_storeu_pd(dst + i + 2, r1);
    _mm_storeu_pd(dst + i + 4, r2);
    _mm_storeu_pd(dst + i + 6, r3);
  }
  for (; n - i >= 2; i += 2) {
    _mm_storeu_pd(dst + i, _mm_add_pd(_mm_mul_pd(a, _mm_loadu_pd(x + i)), _mm_loadu_pd(y + i)));
  }
  // After the 8-wide and 2-wide loops, at most one value is left.
  if (i < n) dst[i] = alpha * x[i] + y[i];
}

// Position of element j of a strided list of `count` elements (BLAS convention).
inline std::ptrdiff_t At(std::size_t j, std::size_t count, std::ptrdiff_t inc) {
  // With a negative stride, element 0 sits at the far end: count = 3 and inc = -2 give offsets 4,
  // 2, 0 for j = 0, 1, 2.
  const std::ptrdiff_t start = inc >= 0 ? 0 : -static_cast<std::ptrdiff_t>(count - 1) * inc;
  return start + static_cast<std::ptrdiff_t>(j) * inc;
}

// The two-lane sums of `Rows` rows starting at `a` (row stride lda). `single` marks the single
// last row of an odd row count, whose odd last column goes into lane 0 before the lanes are added.
template <int Rows>
void RowSums(const double* a, std::size_t lda, std::size_t n, const double* x, std::ptrdiff_t incX,
             bool single, double* out) {
  double l0[Rows] = {}, l1[Rows] = {};
  std::size_t j = 0;
  // A unit stride reads x directly; every other stride, negative ones included, goes through At.
  auto xv = [&](std::size_t col) { return incX == 1 ? x[col] : x[At(col, n, incX)]; };
  for (; j + 4 <= n; j += 4) {
    const double x0 = xv(j), x1 = xv(j + 1), x2 = xv(j + 2), x3 = xv(j + 3);
    for (int r = 0; r < Rows; ++r) {
      const double* row = a + r * lda;
      // Columns j and j+2 feed lane 0, and j+1 and j+3 feed lane 1, the same split as the 2-wide
      // step below, so each lane keeps strict column order.
      l0[r] += row[j] * x0;
      l1[r] += row[j + 1] * x1;
      l0[r] += row[j + 2] * x2;
      l1[r] += row[j + 3] * x3;
    }
  }
  if (n - j >= 2) {
    const double x0 = xv(j), x1 = xv(j + 1);
    for (int r = 0; r < Rows; ++r) {
      l0[r] += a[r * lda + j] * x0;
      l1[r] += a[r * lda + j + 1] * x1;
    }
    j += 2;
  }
  for (int r = 0; r < Rows; ++r) {
    if (j < n) {
      const double p = a[r * lda + j] * xv(j);
      // The two orders round differently. With l0 = 1e16, l1 = -1e16 and p = 1, (l0 + p) + l1
      // gives 0, while (l0 + l1) + p gives 1.
      out[r] = single ? (l0[r] + p) + l1[r] : (l0[r] + l1[r]) + p;
    } else {
      out[r] = l0[r] + l1[r];
    }
  }
}

}  // namespace

void AxpyUnitary(double alpha, std::span<const double> x, std::span<double> y) {
  Axpy(y.data(), alpha, x.data(), y.data(), std::min(x.size(), y.size()));
}

void AxpyUnitaryTo(std::span<double> dst, double alpha, std::span<const double> x,
                   std::span<const double> y) {
  Axpy(dst.data(), alpha, x.data(), y.data(), std::min({x.size(), y.size(), dst.size()}));
}

std::span<double> CumSum(std::span<double> dst, std::span<const double> s) {
  const std::size_t n = std::min(dst.size(), s.size());
  double t = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = s[i], b = s[i + 1], c = s[i + 2], d = s[i + 3];
    // Pairs are added before they meet the running total, so results can differ in rounding from a
    // plain prefix loop.
    const double ab = a + b, cd = c + d;
    dst[i] = t + a;
    dst[i + 1] = t + ab;
    t = t + ab;
    dst[i + 2] = t + c;
    dst[i + 3] = t + cd;
    t = t + cd;
  }
  for (; i < n; ++i) {
    t = t + s[i];
    dst[i] = t;
  }
  // Only the written prefix is returned; dst past n is left untouched.
  return dst.first(n);
}

void GemvN(std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
           const double* x, std::ptrdiff_t incX, double beta, double* y, std::ptrdiff_t incY) {
  if (m == 0 || n == 0) return;
  auto yv = [&](std::size_t i) -> double& { return y[At(i, m, incY)]; };
  // Clearing is needed because scaling by zero would not do: 0 · NaN stays NaN.
  if (beta == 0) {
    for (std::size_t i = 0; i < m; ++i) yv(i) = 0;
  }
  double sums[4];
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    RowSums<4>(a + i * lda, lda, n, x, incX, false, sums);
    for (int r = 0; r < 4; ++r) yv(i + r) = alpha * sums[r] + beta * yv(i + r);
  }
  if (m - i >= 2) {
    RowSums<2>(a + i * lda, lda, n, x, incX, false, sums);
    for (int r = 0; r < 2; ++r) yv(i + r) = alpha * sums[r] + beta * yv(i + r);
    i += 2;
  }
  if (i < m) {
    RowSums<1>(a + i * lda, lda, n, x, incX, true, sums);
    yv(i) = alpha * sums[0] + beta * yv(i);
  }
}

void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const double> a,
               std::span<const double> b, std::span<double> c) {
  for (std::size_t i = 0; i < m; ++i) {
    double* crow = c.data() + i * p;
    for (std::size_t k = 0; k < n; ++k) {
      const double v = a[i * n + k];
      // Skipping a zero also skips the products with b's row, so an infinity or NaN in that row
      // does not reach c through a zero coefficient.
      if (v == 0) continue;
      Axpy(crow, v, b.data() + k * p, crow, p);
    }
  }
}

}  // namespace mirel::mat::asm64
