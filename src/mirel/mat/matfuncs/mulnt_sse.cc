// SSE form of the matrix product C = A·Bᵀ (baseline x86-64, SSE2 only). A tile holds up to 2 rows
// of A by 4 rows of B: eight register accumulators, one per value of C, each adding the rounded
// products of its two rows lane by lane; the last partial register of a row is read value by value
// into a zeroed register (nothing read beyond the row). The four sums of one row of A are folded
// together by a transpose and stored.
#include <emmintrin.h>

#include <cstddef>

#include "mirel/mat/matfuncs/matfuncs.h"
#include "mirel/mat/matfuncs/mulnt_tiles.h"

namespace mirel::mat::matfuncs {
namespace {

constexpr int kTileA = 2;
constexpr int kTileB = 4;

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m128;
  static constexpr std::size_t kN = 4;
  static V Load(const float* p) { return _mm_loadu_ps(p); }
  // The first r (1..3) values at p, zeros above.
  static V LoadPart(const float* p, std::size_t r) {
    const V v0 = _mm_load_ss(p);
    if (r == 1) return v0;
    const V v1 = _mm_unpacklo_ps(v0, _mm_load_ss(p + 1));
    if (r == 2) return v1;
    return _mm_movelh_ps(v1, _mm_load_ss(p + 2));
  }
  static V MulAdd(V a, V b, V c) { return _mm_add_ps(c, _mm_mul_ps(a, b)); }
  // Up to four sums s_q = (v0+v1)+(v2+v3) of the lanes of r[q], stored to c[0..q).
  template <int Q>
  static void Fold(const V* r, float* c) {
    const V z = _mm_setzero_ps();
    V r0 = r[0], r1 = Q > 1 ? r[1] : z, r2 = Q > 2 ? r[2] : z, r3 = Q > 3 ? r[3] : z;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_j now holds lane j of each input
    const V s = _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3));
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
  using V = __m128d;
  static constexpr std::size_t kN = 2;
  static V Load(const double* p) { return _mm_loadu_pd(p); }
  static V LoadPart(const double* p, std::size_t) { return _mm_load_sd(p); }
  static V MulAdd(V a, V b, V c) { return _mm_add_pd(c, _mm_mul_pd(a, b)); }
  // s_q = v0 + v1.
  template <int Q>
  static void Fold(const V* r, double* c) {
    const V z = _mm_setzero_pd();
    const V r1 = Q > 1 ? r[1] : z;
    const V s01 = _mm_add_pd(_mm_unpacklo_pd(r[0], r1), _mm_unpackhi_pd(r[0], r1));
    if constexpr (Q == 1) {
      _mm_store_sd(c, s01);
    } else {
      _mm_storeu_pd(c, s01);
    }
    if constexpr (Q > 2) {
      const V r3 = Q > 3 ? r[3] : z;
      const V s23 = _mm_add_pd(_mm_unpacklo_pd(r[2], r3), _mm_unpackhi_pd(r[2], r3));
      if constexpr (Q == 4) {
        _mm_storeu_pd(c + 2, s23);
      } else {
        _mm_store_sd(c + 2, s23);
      }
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
        for (int p = 0; p < P; ++p) acc[p][q] = R::MulAdd(av[p], bv, acc[p][q]);
      }
    }
    if (t < k) {
      const std::size_t r = k - t;
      V av[P];
      for (int p = 0; p < P; ++p) av[p] = R::LoadPart(a + p * lda + t, r);
      for (int q = 0; q < Q; ++q) {
        const V bv = R::LoadPart(b + q * ldb + t, r);
        for (int p = 0; p < P; ++p) acc[p][q] = R::MulAdd(av[p], bv, acc[p][q]);
      }
    }
    for (int p = 0; p < P; ++p) R::template Fold<Q>(acc[p], c + p * ldc);
  }
};

}  // namespace

void MulNTSSE32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  Tiles<float, kTileA, kTileB, Tile>::Run(n, m, k, a, lda, b, ldb, c, ldc);
}

void MulNTSSE64(std::size_t n, std::size_t m, std::size_t k, const double* a, std::size_t lda,
                const double* b, std::size_t ldb, double* c, std::size_t ldc) {
  Tiles<double, kTileA, kTileB, Tile>::Run(n, m, k, a, lda, b, ldb, c, ldc);
}

}  // namespace mirel::mat::matfuncs
