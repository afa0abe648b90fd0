// AVX form of the matrix product C = A·Bᵀ (compiled with -mavx -mfma). A tile holds up to 3 rows
// of A by 4 rows of B: twelve register accumulators, one per value of C, each gathering the fused
// products of its two rows lane by lane; the last partial register of a row is read with a mask
// (zeros past the end, nothing read beyond the row). The four sums of one row of A are then folded
// together (horizontal additions) and stored.
#include "mirel/mat/matfuncs/avx_common.h"
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/mulnt_tiles.h"

namespace mirel::mat::matfuncs {
namespace {

constexpr int kTileA = 3;
constexpr int kTileB = 4;

// Masks for the last r < lanes values of a row: load from kMask32 + 8 - r (kMask64 + 4 - r).
alignas(32) constexpr int kMask32[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(32) constexpr long long kMask64[8] = {-1, -1, -1, -1, 0, 0, 0, 0};

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;
  using M = __m256i;
  static constexpr std::size_t kN = 8;
  static M Mask(std::size_t r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask32 + 8 - r));
  }
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static V LoadMasked(const float* p, M m) { return _mm256_maskload_ps(p, m); }
  static V Fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // Up to four sums s_q = ((v0+v1)+(v2+v3)) + ((v4+v5)+(v6+v7)) of the lanes of r[q], stored to
  // c[0..q).
  template <int Q>
  static void Fold(const V* r, float* c) {
    const V z = _mm256_setzero_ps();
    const V h01 = _mm256_hadd_ps(r[0], Q > 1 ? r[1] : z);
    const V h23 = _mm256_hadd_ps(Q > 2 ? r[2] : z, Q > 3 ? r[3] : z);
    const V h = _mm256_hadd_ps(h01, h23);
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    if constexpr (Q == 4) {
      _mm_storeu_ps(c, s);
    } else {
      alignas(16) float out[4];
      _mm_store_ps(out, s);
      for (int q = 0; q < Q; ++q) c[q] = out[q];
    }
  }
};

template <>
struct Lanes<double> {
  using V = __m256d;
  using M = __m256i;
  static constexpr std::size_t kN = 4;
  static M Mask(std::size_t r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMask64 + 4 - r));
  }
  static V Load(const double* p) { return _mm256_loadu_pd(p); }
  static V LoadMasked(const double* p, M m) { return _mm256_maskload_pd(p, m); }
  static V Fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  // s_q = (v0+v1)+(v2+v3).
  template <int Q>
  static void Fold(const V* r, double* c) {
    const V z = _mm256_setzero_pd();
    const V h01 = _mm256_hadd_pd(r[0], Q > 1 ? r[1] : z);           // 0:01 1:01 0:23 1:23
    const V h23 = _mm256_hadd_pd(Q > 2 ? r[2] : z, Q > 3 ? r[3] : z);  // 2:01 3:01 2:23 3:23
    const V lo = _mm256_permute2f128_pd(h01, h23, 0x20);
    const V hi = _mm256_permute2f128_pd(h01, h23, 0x31);
    const V s = _mm256_add_pd(lo, hi);
    if constexpr (Q == 4) {
      _mm256_storeu_pd(c, s);
    } else {
      alignas(32) double out[4];
      _mm256_store_pd(out, s);
      for (int q = 0; q < Q; ++q) c[q] = out[q];
    }
  }
};

template <typename T, int P, int Q>
struct Tile {
  static void Run(const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t k, T* c,
                  std::size_t ldc) {
    using R = Lanes<T>;
    using V = typename R::V;
    constexpr std::size_t L = R::kN;
    V acc[P][Q];
    for (int p = 0; p < P; ++p) {
      for (int q = 0; q < Q; ++q) acc[p][q] = V{};
    }
    std::size_t t = 0;
    for (; t + L <= k; t += L) {
      V av[P];
      for (int p = 0; p < P; ++p) av[p] = R::Load(a + p * lda + t);
      for (int q = 0; q < Q; ++q) {
        const V bv = R::Load(b + q * ldb + t);
        for (int p = 0; p < P; ++p) acc[p][q] = R::Fma(av[p], bv, acc[p][q]);
      }
    }
    if (t < k) {
      const typename R::M mask = R::Mask(k - t);
      V av[P];
      for (int p = 0; p < P; ++p) av[p] = R::LoadMasked(a + p * lda + t, mask);
      for (int q = 0; q < Q; ++q) {
        const V bv = R::LoadMasked(b + q * ldb + t, mask);
        for (int p = 0; p < P; ++p) acc[p][q] = R::Fma(av[p], bv, acc[p][q]);
      }
    }
    for (int p = 0; p < P; ++p) R::template Fold<Q>(acc[p], c + p * ldc);
  }
};

}  // namespace

void MulNTAVX32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  Tiles<float, kTileA, kTileB, Tile>::Run(n, m, k, a, lda, b, ldb, c, ldc);
}

void MulNTAVX64(std::size_t n, std::size_t m, std::size_t k, const double* a, std::size_t lda,
                const double* b, std::size_t ldb, double* c, std::size_t ldc) {
  Tiles<double, kTileA, kTileB, Tile>::Run(n, m, k, a, lda, b, ldb, c, ldc);
}

}  // namespace mirel::mat::matfuncs
