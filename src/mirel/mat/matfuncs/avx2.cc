// AVX2 forms: the kernels with a constant and the vector exponential and logarithm (compiled with
// -mavx2; no fused operations).
#include "mirel/mat/matfuncs/avx_common.h"
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/cephes.h"

namespace mirel::mat::matfuncs {
namespace {

// Writes y in blocks of Regs full registers while at least Regs * L elements remain, and returns
// the first index not yet written, which the caller passes to the next, narrower step. i must not
// exceed n, or n - i wraps around. All Regs results of a block are computed before any of them is
// stored.
template <typename T, typename Op, std::size_t Regs>
std::size_t ConstStep(typename Avx<T>::V c, const T* x, T* y, std::size_t n, std::size_t i) {
  using R = Avx<T>;
  constexpr std::size_t L = R::kLanes;
  for (; n - i >= Regs * L; i += Regs * L) {
    typename R::V v[Regs];
    for (std::size_t r = 0; r < Regs; ++r) v[r] = Op::template Vec<R>(c, R::LoadU(x + i + r * L));
    for (std::size_t r = 0; r < Regs; ++r) R::StoreU(y + i + r * L, v[r]);
  }
  return i;
}

// y_i = c op x_i in steps of 14, 8, 4 and 1 registers, then single values.
template <typename T, typename Op>
void WithConst(T c, const T* x, T* y, std::size_t n) {
  const typename Avx<T>::V cv = Avx<T>::Set1(c);
  std::size_t i = 0;
  // Example with float (L = 8) and n = 300: the 14-register step covers 224 elements, the
  // 8-register step 64 more (to 288), the 4-register step none, the 1-register step 8 (to 296),
  // and the scalar loop the last 4.
  i = ConstStep<T, Op, 14>(cv, x, y, n, i);
  i = ConstStep<T, Op, 8>(cv, x, y, n, i);
  i = ConstStep<T, Op, 4>(cv, x, y, n, i);
  i = ConstStep<T, Op, 1>(cv, x, y, n, i);
  // Scalar(c, x[i]) keeps c as the left operand, as Vec does in the vector steps.
  for (; i < n; ++i) y[i] = Op::Scalar(c, x[i]);
}

}  // namespace

namespace avx {
// n elements are read from x and written to y, so both must hold at least n.
void AddConst32(float c, const float* x, float* y, std::size_t n) {
  WithConst<float, AddOp>(c, x, y, n);
}
void AddConst64(double c, const double* x, double* y, std::size_t n) {
  WithConst<double, AddOp>(c, x, y, n);
}
void MulConst32(float c, const float* x, float* y, std::size_t n) {
  WithConst<float, MulOp>(c, x, y, n);
}
void MulConst64(double c, const double* x, double* y, std::size_t n) {
  WithConst<double, MulOp>(c, x, y, n);
}
}  // namespace avx

void ExpAVX32(const float* xp, float* yp) {
  using namespace cephes;
  __m256 x = _mm256_loadu_ps(xp);
  x = _mm256_min_ps(x, _mm256_set1_ps(kExpHi));  // a NaN lane takes the bound
  x = _mm256_max_ps(x, _mm256_set1_ps(kExpLo));
  // fx = floor(x * log2e + 0.5), the nearest integer to x * log2e; for x = 1, 1.9427 floors to 1.
  __m256 fx = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // Subtracts fx * (kExpC1 + kExpC2) in two steps, larger constant first; for x = 1 this leaves
  // about 0.3069.
  x = _mm256_add_ps(x, _mm256_mul_ps(fx, _mm256_set1_ps(-kExpC1)));
  x = _mm256_add_ps(x, _mm256_mul_ps(fx, _mm256_set1_ps(-kExpC2)));
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(kExpP[0]);
  for (int i = 1; i < 6; ++i) {
    y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(kExpP[i]));
  }
  // Gives 1 + r + r^2 * P(r), with P from Horner's rule over kExpP; r = 0.3069 gives about 1.3592.
  y = _mm256_add_ps(_mm256_add_ps(x, _mm256_mul_ps(y, z)), _mm256_set1_ps(1.0f));
  // fx is already integral, so truncation is exact; adding the bias 127 and shifting into the
  // exponent field builds the float 2^fx, here 2, for a result of about 2.718.
  __m256i k = _mm256_cvttps_epi32(fx);
  k = _mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(0x7f)), 23);
  _mm256_storeu_ps(yp, _mm256_mul_ps(y, _mm256_castsi256_ps(k)));
}

void LogAVX32(const float* xp, float* yp) {
  using namespace cephes;
  __m256 x = _mm256_loadu_ps(xp);
  // Marks lanes at or below zero; a NaN lane compares false.
  const __m256 invalid = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LE_OQ);
  x = _mm256_max_ps(x, _mm256_set1_ps(kMinNorm));  // a NaN lane takes the bound
  // After the raise to kMinNorm every lane is a positive normal, so shifting right by 23 leaves
  // only the biased exponent.
  __m256i bits = _mm256_srli_epi32(_mm256_castps_si256(x), 23);
  x = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(~0x7f800000)));
  // Clearing the exponent and OR-ing in 0.5 leaves m in [0.5, 1) with x = m * 2^e, where e is the
  // exponent - 127 + 1; x = 8 gives m = 0.5 and e = 4.
  x = _mm256_or_ps(x, _mm256_set1_ps(0.5f));
  bits = _mm256_sub_epi32(bits, _mm256_set1_epi32(0x7f));
  __m256 e = _mm256_add_ps(_mm256_cvtepi32_ps(bits), _mm256_set1_ps(1.0f));
  // For m below sqrt(1/2) the lane uses 2m - 1 and e - 1, so the argument ends in [sqrt(1/2) - 1,
  // sqrt(2) - 1); x = 8 gives argument 0 and e = 3.
  const __m256 small = _mm256_cmp_ps(x, _mm256_set1_ps(kSqrtHalf), _CMP_LT_OQ);
  const __m256 keep = _mm256_and_ps(x, small);
  x = _mm256_sub_ps(x, _mm256_set1_ps(1.0f));
  e = _mm256_sub_ps(e, _mm256_and_ps(_mm256_set1_ps(1.0f), small));
  x = _mm256_add_ps(x, keep);
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(kLogP[0]);
  for (int i = 1; i < 9; ++i) y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(kLogP[i]));
  y = _mm256_mul_ps(y, x);
  y = _mm256_mul_ps(y, z);
  // The result is x + x^3 P(x) - x^2/2 + e * (Q1 + Q2), with the small part of e's term added
  // early and the large part last; for x = 8 only 3 * 0.6931 = 2.0794 remains.
  y = _mm256_add_ps(y, _mm256_mul_ps(e, _mm256_set1_ps(kLogQ1)));
  y = _mm256_add_ps(y, _mm256_mul_ps(z, _mm256_set1_ps(-0.5f)));
  x = _mm256_add_ps(x, y);
  x = _mm256_add_ps(x, _mm256_mul_ps(e, _mm256_set1_ps(kLogQ2)));
  // OR-ing the all-ones mask turns each marked lane into a NaN bit pattern and leaves the other
  // lanes unchanged.
  _mm256_storeu_ps(yp, _mm256_or_ps(x, invalid));
}

}  // namespace mirel::mat::matfuncs
