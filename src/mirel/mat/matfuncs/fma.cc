// AVX forms of the dot products (compiled with -mavx -mfma): every product is fused with its
// addition, in the vector blocks and in the scalar tail alike.
#include "mirel/mat/matfuncs/avx_common.h"
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/order.h"

namespace mirel::mat::matfuncs {
namespace {

inline __m256 Fma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline __m256d Fma(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
inline float Fma(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
inline double Fma(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}

template <typename T>
T Dot(const T* x1, const T* x2, std::size_t n) {
  using R = Avx<T>;
  constexpr std::size_t L = R::kLanes;
  typename R::V a = R::Zero(), b = R::Zero();
  const std::size_t regs = n / L;
  const std::size_t block_end = BlockRegisters(regs) * L;
  const std::size_t reg_end = regs * L;
  std::size_t i = 0;
  for (; i + 4 * L <= block_end; i += 4 * L) {
    a = Fma(R::LoadU(x1 + i), R::LoadU(x2 + i), a);
    b = Fma(R::LoadU(x1 + i + L), R::LoadU(x2 + i + L), b);
    a = Fma(R::LoadU(x1 + i + 2 * L), R::LoadU(x2 + i + 2 * L), a);
    b = Fma(R::LoadU(x1 + i + 3 * L), R::LoadU(x2 + i + 3 * L), b);
  }
  for (; i < block_end; i += 2 * L) {
    a = Fma(R::LoadU(x1 + i), R::LoadU(x2 + i), a);
    b = Fma(R::LoadU(x1 + i + L), R::LoadU(x2 + i + L), b);
  }
  for (; i < reg_end; i += L) a = Fma(R::LoadU(x1 + i), R::LoadU(x2 + i), a);
  T t = 0;
  for (; i < n; ++i) t = Fma(x1[i], x2[i], t);
  return R::Combine(R::Add(a, b), t);
}

// Dot(row, x) for several rows at once: the same operations per row, interleaved so that the
// rows' accumulator chains overlap (a single dot product is bound by the FMA latency).
template <typename T, int Rows>
void DotRows(const T* a, std::size_t lda, const T* x, std::size_t k, T* y) {
  using R = Avx<T>;
  constexpr std::size_t L = R::kLanes;
  const std::size_t regs = k / L;
  const std::size_t block_end = BlockRegisters(regs) * L;
  const std::size_t reg_end = regs * L;
  typename R::V acc_a[Rows], acc_b[Rows];
  for (int q = 0; q < Rows; ++q) acc_a[q] = acc_b[q] = R::Zero();
  std::size_t i = 0;
  for (; i < block_end; i += 2 * L) {
    const typename R::V v0 = R::LoadU(x + i), v1 = R::LoadU(x + i + L);
    for (int q = 0; q < Rows; ++q) {
      acc_a[q] = Fma(R::LoadU(a + q * lda + i), v0, acc_a[q]);
      acc_b[q] = Fma(R::LoadU(a + q * lda + i + L), v1, acc_b[q]);
    }
  }
  for (; i < reg_end; i += L) {
    const typename R::V v0 = R::LoadU(x + i);
    for (int q = 0; q < Rows; ++q) acc_a[q] = Fma(R::LoadU(a + q * lda + i), v0, acc_a[q]);
  }
  for (int q = 0; q < Rows; ++q) {
    T t = 0;
    for (std::size_t j = i; j < k; ++j) t = Fma(a[q * lda + j], x[j], t);
    y[q] = R::Combine(R::Add(acc_a[q], acc_b[q]), t);
  }
}

// Four rows keep eight accumulator chains in flight: enough to cover the FMA latency, with room
// in the sixteen registers for the shared x values.
constexpr int kRowBlock = 4;

template <typename T>
void Rows(std::size_t m, std::size_t k, const T* a, std::size_t lda, const T* x, T* y) {
  std::size_t row = 0;
  for (; row + kRowBlock <= m; row += kRowBlock) {
    DotRows<T, kRowBlock>(a + row * lda, lda, x, k, y + row);
  }
  for (; row < m; ++row) DotRows<T, 1>(a + row * lda, lda, x, k, y + row);
}

}  // namespace

namespace avx {
float DotProd32(const float* x1, const float* x2, std::size_t n) { return Dot<float>(x1, x2, n); }
double DotProd64(const double* x1, const double* x2, std::size_t n) {
  return Dot<double>(x1, x2, n);
}
}  // namespace avx

void DotProdRowsAVX32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x,
                      float* y) {
  Rows<float>(m, k, a, lda, x, y);
}

}  // namespace mirel::mat::matfuncs
