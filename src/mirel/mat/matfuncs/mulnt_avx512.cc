// AVX-512 form of the matrix product C = A·Bᵀ (compiled with -mavx512f -mavx512dq -mavx512bw
// -mavx512vl -mfma). A tile holds up to 3 rows of A by 8 rows of B: twenty-four 512-bit
// accumulators, one per value of C, each gathering the fused products of its two rows lane by
// lane; the last partial register of a row is read with a mask (zeros past the end, nothing read
// beyond the row). Eight rows of B per tile halve the reads of A (which comes from the second-level
// cache on the large shapes) against a square tile.
//
// The lanes of the accumulators are folded by halving: at each step every lane j of the lower
// half gets lane j of the upper half added (v_j + v_(j+h), h = lanes/2, then lanes/4, ... 1). One
// step on a pair of registers (x, y) is a blend, a two-source permute and an addition that leaves
// the halved x in the lower and the halved y in the upper half of each block; after all steps lane
// l holds the sum of input register bitrev(l), so feeding the accumulators in bit-reversed order
// puts the sum of accumulator l in lane l. The value of C at (p, q) of a fold sits in lane 8p + q:
// one fold gives two rows of a tile as 256-bit halves (32-bit values) or one row (64-bit values).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mirel/mat/matfuncs/avx512_entry.h"
#include "mirel/mat/matfuncs/mulnt_tiles.h"

namespace mirel::mat::matfuncs {
namespace {

constexpr int kTileA = 3;
constexpr int kTileB = 8;  // the fold below puts one row of a tile in 8 lanes

constexpr unsigned BitReverse(unsigned i, unsigned lanes) {
  unsigned r = 0;
  for (unsigned b = 1; b < lanes; b <<= 1) {
    r <<= 1;
    if (i & b) r |= 1;
  }
  return r;
}

// The permute indices of one halving step of block half-width g over `lanes` lanes: lane l with
// position l mod 2g below g takes x[l + g], the others y[l - g] (index lanes + l - g).
template <typename I, unsigned Lanes, unsigned G>
struct StepIndex {
  alignas(64) I idx[Lanes];
  constexpr StepIndex() : idx{} {
    for (unsigned l = 0; l < Lanes; ++l) {
      idx[l] = static_cast<I>(l % (2 * G) < G ? l + G : Lanes + l - G);
    }
  }
};

template <unsigned Lanes, unsigned G>
constexpr std::uint32_t StepMask() {
  std::uint32_t m = 0;
  for (unsigned l = 0; l < Lanes; ++l) {
    if (l % (2 * G) >= G) m |= 1u << l;
  }
  return m;
}

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m512;
  using M = __mmask16;
  static constexpr unsigned kN = 16;
  static M Mask(std::size_t r) { return static_cast<M>((1u << r) - 1); }
  static V Load(const float* p) { return _mm512_loadu_ps(p); }
  static V LoadMasked(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  static V Fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V Zero() { return _mm512_setzero_ps(); }
  template <unsigned G>
  static V Step(V x, V y) {
    static constexpr StepIndex<std::int32_t, kN, G> kIdx{};
    const __m512i idx = _mm512_load_si512(kIdx.idx);
    const V lo = _mm512_mask_blend_ps(static_cast<M>(StepMask<kN, G>()), x, y);
    const V hi = _mm512_permutex2var_ps(x, idx, y);
    return _mm512_add_ps(lo, hi);
  }
  // Half i (8 values) of a folded register, the first Q values stored to c.
  template <int Q>
  static void StoreRow(V s, int i, float* c) {
    // (Masked extracts with a full mask: the plain ones trip a false warning in GCC 12.)
    const __m256 v = i == 0 ? _mm512_maskz_extractf32x8_ps(0xFF, s, 0)
                            : _mm512_maskz_extractf32x8_ps(0xFF, s, 1);
    if constexpr (Q == 8) {
      _mm256_storeu_ps(c, v);
    } else {
      _mm256_mask_storeu_ps(c, static_cast<__mmask8>((1u << Q) - 1), v);
    }
  }
};

template <>
struct Lanes<double> {
  using V = __m512d;
  using M = __mmask8;
  static constexpr unsigned kN = 8;
  static M Mask(std::size_t r) { return static_cast<M>((1u << r) - 1); }
  static V Load(const double* p) { return _mm512_loadu_pd(p); }
  static V LoadMasked(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  static V Fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V Zero() { return _mm512_setzero_pd(); }
  template <unsigned G>
  static V Step(V x, V y) {
    static constexpr StepIndex<std::int64_t, kN, G> kIdx{};
    const __m512i idx = _mm512_load_si512(kIdx.idx);
    const V lo = _mm512_mask_blend_pd(static_cast<M>(StepMask<kN, G>()), x, y);
    const V hi = _mm512_permutex2var_pd(x, idx, y);
    return _mm512_add_pd(lo, hi);
  }
  // The whole folded register (8 values, i is 0), the first Q values stored to c.
  template <int Q>
  static void StoreRow(V s, int, double* c) {
    if constexpr (Q == 8) {
      _mm512_storeu_pd(c, s);
    } else {
      _mm512_mask_storeu_pd(c, static_cast<__mmask8>((1u << Q) - 1), s);
    }
  }
};

// Folds kN registers: lane l of the result is the sum of the lanes of r[l].
template <typename T>
struct Fold {
  using R = Lanes<T>;
  using V = typename R::V;
  template <unsigned G>
  static void Level(V* t) {
    constexpr unsigned pairs = G;  // 2G registers at this step
    #pragma GCC unroll 16
    for (unsigned i = 0; i < pairs; ++i) t[i] = R::template Step<G>(t[2 * i], t[2 * i + 1]);
    if constexpr (G > 1) Level<G / 2>(t);
  }
  static V Run(const V* r) {
    V t[R::kN];
    #pragma GCC unroll 16
    for (unsigned i = 0; i < R::kN; ++i) t[i] = r[BitReverse(i, R::kN)];
    Level<R::kN / 2>(t);
    return t[0];
  }
};

template <typename T, int P, int Q>
struct Tile {
  using R = Lanes<T>;
  using V = typename R::V;
  static constexpr std::size_t L = R::kN;

  static void Run(const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t k, T* c,
                  std::size_t ldc) {
    V acc[P][Q];
    Zero(acc);
    Accumulate(acc, a, lda, b, ldb, 0, k, k);
    FoldStore(acc, c, ldc);
  }

  // One chunk [t0, min(t0 + chunk, k)) of the k positions: starts from zero (t0 = 0) or from the
  // registers parked in `state`, and either parks them again or, after the last chunk, folds and
  // stores. chunk is a multiple of the lane count, so each lane adds its products in the same
  // order as in Run.
  static void RunPart(const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t t0,
                      std::size_t chunk, std::size_t k, V* state, T* c, std::size_t ldc) {
    V acc[P][Q];
    if (t0 == 0) {
      Zero(acc);
    } else {
      #pragma GCC unroll 16
      for (int p = 0; p < P; ++p) {
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) acc[p][q] = state[p * Q + q];
      }
    }
    const std::size_t t1 = k - t0 <= chunk ? k : t0 + chunk;
    Accumulate(acc, a, lda, b, ldb, t0, t1, k);
    if (t1 == k) {
      FoldStore(acc, c, ldc);
      return;
    }
    #pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      #pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) state[p * Q + q] = acc[p][q];
    }
  }

  static void Zero(V (&acc)[P][Q]) {
    #pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      #pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) acc[p][q] = R::Zero();
    }
  }

  // Full registers of positions t0 .. t1 (t0 a multiple of L), then, when t1 = k, the masked
  // last partial register.
  static void Accumulate(V (&acc)[P][Q], const T* a, std::size_t lda, const T* b, std::size_t ldb,
                         std::size_t t0, std::size_t t1, std::size_t k) {
    std::size_t t = t0;
    for (; t + L <= t1; t += L) {
      V av[P];
      #pragma GCC unroll 16
      for (int p = 0; p < P; ++p) av[p] = R::Load(a + p * lda + t);
      #pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) {
        V bv = R::Load(b + q * ldb + t);
        // Keep bv in a register: GCC would otherwise fold the load into each of the P fused
        // multiply-adds that use it, reading B P times per step (much slower).
        __asm__("" : "+v"(bv));
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) acc[p][q] = R::Fma(av[p], bv, acc[p][q]);
      }
    }
    if (t1 == k && t < k) {
      const typename R::M mask = R::Mask(k - t);
      V av[P];
      #pragma GCC unroll 16
      for (int p = 0; p < P; ++p) av[p] = R::LoadMasked(a + p * lda + t, mask);
      #pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) {
        const V bv = R::LoadMasked(b + q * ldb + t, mask);
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) acc[p][q] = R::Fma(av[p], bv, acc[p][q]);
      }
    }
  }

  static void FoldStore(const V (&acc)[P][Q], T* c, std::size_t ldc) {
    // Value (p, q) goes to fold input (W p + q) mod kN; a fold covers kN / W rows (2 for 32-bit
    // values, 1 for 64-bit ones).
    constexpr int W = kTileB;
    static_assert(W == 8, "StoreRow takes rows of 8 lanes");
    constexpr int kRowsPerFold = static_cast<int>(R::kN) / W;
    #pragma GCC unroll 16
    for (int p0 = 0; p0 < P; p0 += kRowsPerFold) {
      V in[R::kN];
      #pragma GCC unroll 16
      for (unsigned i = 0; i < R::kN; ++i) {
        const int p = p0 + static_cast<int>(i) / W, q = static_cast<int>(i) % W;
        in[i] = p < P && q < Q ? acc[p][q] : R::Zero();
      }
      const V s = Fold<T>::Run(in);
      for (int p = p0; p < P && p < p0 + kRowsPerFold; ++p) {
        R::template StoreRow<Q>(s, p - p0, c + p * ldc);
      }
    }
  }
};

// Long rows (k >= kChunkedFrom): one row of A and one of B no longer leave room in the
// first-level cache for a block of B rows to stay there while the bands of A pass over it. The k
// positions are then taken in chunks: for each tile-wide block of B rows and each chunk, every
// band of A (in groups of kGroupBands) runs over the block's chunk, with its accumulators parked
// on the stack in between. The sums are the same, bit for bit, as without chunks.
constexpr std::size_t kChunkedFrom = 768;
constexpr std::size_t kChunk = 384;  // a multiple of both lane counts
constexpr int kGroupBands = 12;

template <typename T>
struct Chunked {
  using V = typename Lanes<T>::V;
  using PartFn = void (*)(const T*, std::size_t, const T*, std::size_t, std::size_t, std::size_t,
                          std::size_t, V*, T*, std::size_t);
  struct Table {
    PartFn fn[kTileA * kTileB];
  };
  template <std::size_t... I>
  static constexpr Table MakeTable(std::index_sequence<I...>) {
    return Table{{Tile<T, static_cast<int>(I / kTileB) + 1,
                       static_cast<int>(I % kTileB) + 1>::RunPart...}};
  }
  static constexpr Table kTable = MakeTable(std::make_index_sequence<kTileA * kTileB>());

  static void Run(std::size_t n, std::size_t m, std::size_t k, const T* a, std::size_t lda,
                  const T* b, std::size_t ldb, T* c, std::size_t ldc) {
    V state[kGroupBands][kTileA * kTileB];
    constexpr std::size_t kGroupRows = kGroupBands * kTileA;
    for (std::size_t j = 0; j < m; j += kTileB) {
      const std::size_t rb = m - j < kTileB ? m - j : kTileB;
      for (std::size_t i0 = 0; i0 < n; i0 += kGroupRows) {
        const std::size_t i1 = n - i0 < kGroupRows ? n : i0 + kGroupRows;
        for (std::size_t t0 = 0; t0 < k; t0 += kChunk) {
          std::size_t g = 0;
          for (std::size_t i = i0; i < i1; i += kTileA, ++g) {
            const std::size_t ra = i1 - i < kTileA ? i1 - i : kTileA;
            kTable.fn[(ra - 1) * kTileB + (rb - 1)](a + i * lda, lda, b + j * ldb, ldb, t0, kChunk,
                                                    k, state[g], c + i * ldc + j, ldc);
          }
        }
      }
    }
  }
};

template <typename T>
void MulNT(std::size_t n, std::size_t m, std::size_t k, const T* a, std::size_t lda, const T* b,
           std::size_t ldb, T* c, std::size_t ldc) {
  if (k >= kChunkedFrom) {
    Chunked<T>::Run(n, m, k, a, lda, b, ldb, c, ldc);
  } else {
    Tiles<T, kTileA, kTileB, Tile>::Run(n, m, k, a, lda, b, ldb, c, ldc);
  }
}

}  // namespace

void MulNTAVX51232(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                   const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  MulNT(n, m, k, a, lda, b, ldb, c, ldc);
}

void MulNTAVX51264(std::size_t n, std::size_t m, std::size_t k, const double* a,
                   std::size_t lda, const double* b, std::size_t ldb, double* c,
                   std::size_t ldc) {
  MulNT(n, m, k, a, lda, b, ldb, c, ldc);
}

}  // namespace mirel::mat::matfuncs
