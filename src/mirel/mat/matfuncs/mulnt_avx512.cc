// AVX-512 form of the matrix product C = A·Bᵀ (compiled with -mavx512f -mavx512dq -mavx512bw
// -mavx512vl -mfma), as outer products: every value of C has a lane of its own and gathers its k
// products one after the other, c = fma(a_t, b_t, c) for t = 0, 1, ..., k - 1 from c = +0.
//
// The rows of A are first copied, transposed, into a per-thread buffer in blocks of up to 32 rows
// (32-bit values; 16 for 64-bit ones): position t of a block holds column t of those rows, one or
// two registers wide, zeros past the last row. A panel then takes up to 12 rows of B in place: at
// each position t it broadcasts b_t of each of its rows (read straight from the row) and adds the
// products with the block's registers for t, 12 x 2 register accumulators in all, which make the
// 12 x 32 values of C of the panel. The weights (B) are read once per group of blocks (64 rows of
// A), in their own layout; only the small A is copied. The positions are taken in chunks of 256,
// so that a block's chunk stays in the first-level cache while a pass of 8 panels goes over it;
// the accumulators are parked in the buffer between chunks, which changes no sum. After the last
// chunk the parked values are transposed in registers and stored to the rows of C. Up to 8 rows
// of A, and up to 8 rows left past the blocks, take another road with the same sums (see Narrow
// below).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "mirel/mat/matfuncs/avx512_entry.h"

namespace mirel::mat::matfuncs {
namespace {

constexpr int kPanelB = 12;     // rows of B per panel
constexpr int kBlockRegs = 2;   // registers of A rows per block
constexpr int kGroupBlocks = 2;  // blocks of A rows packed at a time
constexpr std::size_t kPassPanels = 8;  // panels of B rows per pass
constexpr std::size_t kChunk = 256;     // positions per chunk

// Asks for the cache line `ahead` values past p. The address may lie past the end of the data (a
// prefetch never faults), so it is computed as a plain number.
template <typename T>
inline void Prefetch(const T* p, std::size_t ahead) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + ahead * sizeof(T);
  _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
}

template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m512;
  using M = __mmask16;
  static constexpr std::size_t kN = 16;
  static M Mask(std::size_t r) { return static_cast<M>((1u << r) - 1); }
  static V LoadMasked(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  static void StoreMasked(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
  static V Load(const float* p) { return _mm512_load_ps(p); }
  static void Store(float* p, V v) { _mm512_store_ps(p, v); }
  static V Broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static V Fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V Zero() { return _mm512_setzero_ps(); }
};

template <>
struct Lanes<double> {
  using V = __m512d;
  using M = __mmask8;
  static constexpr std::size_t kN = 8;
  static M Mask(std::size_t r) { return static_cast<M>((1u << r) - 1); }
  static V LoadMasked(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  static void StoreMasked(double* p, M m, V v) { _mm512_mask_storeu_pd(p, m, v); }
  static V Load(const double* p) { return _mm512_load_pd(p); }
  static void Store(double* p, V v) { _mm512_store_pd(p, v); }
  static V Broadcast(const double* p) { return _mm512_set1_pd(*p); }
  static V Fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V Zero() { return _mm512_setzero_pd(); }
};

// GCC 12 warns falsely inside the unpack and shuffle intrinsics (their unused merge source).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Transposes square blocks in registers: r[i] holds row i on entry and column i on return.
inline void Transpose(__m512 (&r)[16]) {
  __m512 t[16];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4g + c], lane l: column 4l + c of rows 4g .. 4g + 3.
  __m512 u[16];
  #pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
    u[4 * g] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  #pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
    const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
    const __m512 v2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
    const __m512 v3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
    r[c] = _mm512_shuffle_f32x4(v0, v2, 0x88);
    r[4 + c] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
    r[8 + c] = _mm512_shuffle_f32x4(v1, v3, 0x88);
    r[12 + c] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
  }
}

inline void Transpose(__m512d (&r)[8]) {
  // t[2g + c], lane l: column 2l + c of rows 2g, 2g + 1.
  __m512d t[8];
  #pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    t[2 * g] = _mm512_unpacklo_pd(r[2 * g], r[2 * g + 1]);
    t[2 * g + 1] = _mm512_unpackhi_pd(r[2 * g], r[2 * g + 1]);
  }
  #pragma GCC unroll 2
  for (int c = 0; c < 2; ++c) {
    const __m512d v0 = _mm512_shuffle_f64x2(t[c], t[2 + c], 0x44);
    const __m512d v1 = _mm512_shuffle_f64x2(t[c], t[2 + c], 0xEE);
    const __m512d v2 = _mm512_shuffle_f64x2(t[4 + c], t[6 + c], 0x44);
    const __m512d v3 = _mm512_shuffle_f64x2(t[4 + c], t[6 + c], 0xEE);
    r[c] = _mm512_shuffle_f64x2(v0, v2, 0x88);
    r[2 + c] = _mm512_shuffle_f64x2(v0, v2, 0xDD);
    r[4 + c] = _mm512_shuffle_f64x2(v1, v3, 0x88);
    r[6 + c] = _mm512_shuffle_f64x2(v1, v3, 0xDD);
  }
}

#pragma GCC diagnostic pop

// Copies rows 0 .. ni of A (ni <= NV registers' lanes) transposed into `at`: k positions of
// W = NV * kN values each, zeros past row ni. Square blocks of kN rows by kN positions are
// transposed in registers; the reads stop at the end of each row.
template <typename T, int NV>
void Pack(const T* a, std::size_t lda, std::size_t ni, std::size_t k, T* at) {
  using R = Lanes<T>;
  using V = typename R::V;
  constexpr std::size_t L = R::kN;
  constexpr std::size_t W = NV * L;
  for (int reg = 0; reg < NV; ++reg) {
    const std::size_t i0 = static_cast<std::size_t>(reg) * L;
    const std::size_t rows = ni <= i0 ? 0 : ni - i0 < L ? ni - i0 : L;
    for (std::size_t t0 = 0; t0 < k; t0 += L) {
      const std::size_t count = k - t0 < L ? k - t0 : L;
      const typename R::M mask = R::Mask(count);
      V r[L];
      #pragma GCC unroll 16
      for (std::size_t i = 0; i < L; ++i) {
        r[i] = i < rows ? R::LoadMasked(a + (i0 + i) * lda + t0, mask) : R::Zero();
      }
      Transpose(r);
      T* out = at + t0 * W + i0;
      if (count == L) {
        #pragma GCC unroll 16
        for (std::size_t t = 0; t < L; ++t) R::Store(out + t * W, r[t]);
      } else {
        for (std::size_t t = 0; t < count; ++t) R::Store(out + t * W, r[t]);
      }
    }
  }
}

// One panel: rows j .. j + Q of B against a packed block of NV registers' worth of A rows, over
// the positions t0 .. t1. The accumulators start from zero (t0 = 0) or from `state`; after the
// last position (t1 = k) the first ni rows go to C, else the accumulators are parked in `state`.
template <typename T, int NV, int Q>
struct Panel {
  using R = Lanes<T>;
  using V = typename R::V;
  static constexpr std::size_t W = NV * R::kN;
  static constexpr std::size_t kLine = 64 / sizeof(T);  // positions per cache line
  static constexpr std::size_t kAhead = 4 * kLine;

  static void Run(const T* at, const T* b, std::size_t ldb, std::size_t t0, std::size_t t1,
                  std::size_t k, T* state, std::size_t ni, T* c, std::size_t ldc) {
    V acc[Q][NV];
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      #pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        acc[q][v] = t0 == 0 ? R::Zero() : R::Load(state + (q * NV + v) * R::kN);
      }
    }
    const T* rows[Q];
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) rows[q] = b + static_cast<std::size_t>(q) * ldb;
    for (std::size_t t = t0; t < t1;) {
      // A cache line of each row at a time, the lines kAhead positions further on requested from
      // memory meanwhile: the weights come from memory once per product, a dozen rows side by
      // side, which the hardware prefetchers follow poorly.
      const std::size_t line_end = (t | (kLine - 1)) + 1;
      const std::size_t end = line_end < t1 ? line_end : t1;
      #pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) Prefetch(rows[q] + t, kAhead);
      for (; t < end; ++t) {
        V av[NV];
        #pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) av[v] = R::Load(at + t * W + v * R::kN);
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
          const V bv = R::Broadcast(rows[q] + t);
          #pragma GCC unroll 4
          for (int v = 0; v < NV; ++v) acc[q][v] = R::Fma(av[v], bv, acc[q][v]);
        }
      }
    }
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      #pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) R::Store(state + (q * NV + v) * R::kN, acc[q][v]);
    }
    if (t1 < k) return;
    // To the rows of C: squares of kN rows of B by kN rows of A transposed in registers, each
    // row of A's Q values stored at once.
    constexpr std::size_t L = R::kN;
    for (std::size_t q0 = 0; q0 < static_cast<std::size_t>(Q); q0 += L) {
      const std::size_t qn = Q - q0 < L ? Q - q0 : L;
      const typename R::M live = R::Mask(qn);
      #pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        const std::size_t i0 = static_cast<std::size_t>(v) * L;
        if (i0 >= ni) break;
        V r[L];
        #pragma GCC unroll 16
        for (std::size_t q = 0; q < L; ++q) {
          r[q] = q < qn ? R::Load(state + (q0 + q) * W + i0) : R::Zero();
        }
        Transpose(r);
        const std::size_t rows = ni - i0 < L ? ni - i0 : L;
        for (std::size_t i = 0; i < rows; ++i) R::StoreMasked(c + (i0 + i) * ldc + q0, live, r[i]);
      }
    }
  }
};

template <typename T, int NV>
struct Panels {
  using Fn = void (*)(const T*, const T*, std::size_t, std::size_t, std::size_t, std::size_t, T*,
                      std::size_t, T*, std::size_t);
  struct Table {
    Fn fn[kPanelB];
  };
  template <std::size_t... I>
  static constexpr Table MakeTable(std::index_sequence<I...>) {
    return Table{{Panel<T, NV, static_cast<int>(I) + 1>::Run...}};
  }
  static constexpr Table kTable = MakeTable(std::make_index_sequence<kPanelB>());

  // Rows j0 .. j1 of B against one packed block over the positions t0 .. t1; `state` holds
  // kPanelB * W values per panel.
  static void Run(const T* at, std::size_t j0, std::size_t j1, const T* b, std::size_t ldb,
                  std::size_t t0, std::size_t t1, std::size_t k, T* state, std::size_t ni, T* c,
                  std::size_t ldc) {
    constexpr std::size_t W = NV * Lanes<T>::kN;
    std::size_t j = j0;
    for (; j + kPanelB <= j1; j += kPanelB, state += kPanelB * W) {
      Panel<T, NV, kPanelB>::Run(at, b + j * ldb, ldb, t0, t1, k, state, ni, c + j, ldc);
    }
    if (j < j1) kTable.fn[j1 - j - 1](at, b + j * ldb, ldb, t0, t1, k, state, ni, c + j, ldc);
  }
};

// Few rows of A (n <= kNarrowRows): lanes over the rows of B instead. For each block of kN rows of
// B and each run of kN positions, the block's rows are read and transposed in registers, which
// gives one register per position with that position of every row; each row of A then adds its
// broadcast value times that register. Each value of C still adds its products one after the
// other in increasing position, so the result is the same as the panels' to the bit, and B is
// read once in its own layout without the copy of A (whose broadcasts would leave most lanes
// idle for so few rows).
constexpr std::size_t kNarrowRows = 8;

template <typename T, int N>
struct Narrow {
  using R = Lanes<T>;
  using V = typename R::V;
  static constexpr std::size_t L = R::kN;

  static void Run(std::size_t m, std::size_t k, const T* a, std::size_t lda, const T* b,
                  std::size_t ldb, T* c, std::size_t ldc) {
    for (std::size_t j0 = 0; j0 < m; j0 += L) {
      const std::size_t rows = m - j0 < L ? m - j0 : L;
      V acc[N];
      #pragma GCC unroll 8
      for (int i = 0; i < N; ++i) acc[i] = R::Zero();
      for (std::size_t t0 = 0; t0 < k; t0 += L) {
        const std::size_t count = k - t0 < L ? k - t0 : L;
        const typename R::M mask = R::Mask(count);
        V r[L];
        #pragma GCC unroll 16
        for (std::size_t q = 0; q < L; ++q) {
          if (q < rows) {
            // The line four ahead requested from memory meanwhile, as in the panels.
            Prefetch(b + (j0 + q) * ldb + t0, 4 * L);
            r[q] = R::LoadMasked(b + (j0 + q) * ldb + t0, mask);
          } else {
            r[q] = R::Zero();
          }
        }
        Transpose(r);
        if (count == L) {
          #pragma GCC unroll 16
          for (std::size_t t = 0; t < L; ++t) Add(acc, r[t], a, lda, t0 + t);
        } else {
          for (std::size_t t = 0; t < count; ++t) Add(acc, r[t], a, lda, t0 + t);
        }
      }
      const typename R::M live = R::Mask(rows);
      #pragma GCC unroll 8
      for (int i = 0; i < N; ++i) R::StoreMasked(c + static_cast<std::size_t>(i) * ldc + j0, live, acc[i]);
    }
  }

  __attribute__((always_inline)) static void Add(V (&acc)[N], V bt, const T* a, std::size_t lda,
                                                 std::size_t t) {
    #pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      acc[i] = R::Fma(R::Broadcast(a + static_cast<std::size_t>(i) * lda + t), bt, acc[i]);
    }
  }
};

template <typename T>
struct NarrowTable {
  using Fn = void (*)(std::size_t, std::size_t, const T*, std::size_t, const T*, std::size_t, T*,
                      std::size_t);
  struct Table {
    Fn fn[kNarrowRows];
  };
  template <std::size_t... I>
  static constexpr Table MakeTable(std::index_sequence<I...>) {
    return Table{{Narrow<T, static_cast<int>(I) + 1>::Run...}};
  }
  static constexpr Table kTable = MakeTable(std::make_index_sequence<kNarrowRows>());
};

template <typename T>
void MulNT(std::size_t n, std::size_t m, std::size_t k, const T* a, std::size_t lda, const T* b,
           std::size_t ldb, T* c, std::size_t ldc) {
  if (n == 0 || m == 0) return;
  if (k == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) c[i * ldc + j] = 0;
    }
    return;
  }
  if (n <= kNarrowRows) {
    NarrowTable<T>::kTable.fn[n - 1](m, k, a, lda, b, ldb, c, ldc);
    return;
  }
  constexpr std::size_t L = Lanes<T>::kN;
  constexpr std::size_t kBlockRows = kBlockRegs * L;
  constexpr std::size_t kGroupRows = kGroupBlocks * kBlockRows;
  constexpr std::size_t kStateValues = kPassPanels * kPanelB * kBlockRows;  // per block
  const std::size_t group_rows = n < kGroupRows ? n : kGroupRows;
  const std::size_t blocks = (group_rows + kBlockRows - 1) / kBlockRows;
  // The group's packed blocks, then the parked accumulators of each block's panels.
  T* const at = static_cast<T*>(
      MulNTScratch((blocks * kBlockRows * k + kGroupBlocks * kStateValues) * sizeof(T)));
  T* const state = at + blocks * kBlockRows * k;
  constexpr std::size_t kPass = kPassPanels * kPanelB;
  for (std::size_t g0 = 0; g0 < n; g0 += kGroupRows) {
    const std::size_t g1 = n - g0 < kGroupRows ? n : g0 + kGroupRows;
    // Blocks of the group: two registers wide, except for the rows past the last full block,
    // which go by the cheapest road (idle lanes cost as much as busy ones): more than 3/4 of a
    // block fill two registers; else one register takes up to kN of them and Narrow below the
    // few (at most kNarrowRows) that remain.
    std::size_t offsets[kGroupBlocks], rows[kGroupBlocks], regs[kGroupBlocks], count = 0;
    std::size_t offset = 0, narrow_from = g1;
    for (std::size_t i = g0; i < g1; i += kBlockRows) {
      const std::size_t ni = g1 - i < kBlockRows ? g1 - i : kBlockRows;
      if (ni <= kNarrowRows) {
        narrow_from = i;
        break;
      }
      const bool wide = ni > kBlockRows - kNarrowRows;
      offsets[count] = offset;
      rows[count] = wide ? ni : ni < L ? ni : L;
      regs[count] = wide ? 2 : 1;
      if (wide) {
        Pack<T, 2>(a + i * lda, lda, ni, k, at + offset);
      } else {
        Pack<T, 1>(a + i * lda, lda, rows[count], k, at + offset);
        narrow_from = i + rows[count];
      }
      offset += regs[count] * L * k;
      ++count;
    }
    // A pass of B rows, chunk by chunk of positions: the chunk of the packed block stays in the
    // first-level cache while the pass's panels go over it.
    for (std::size_t j0 = 0; j0 < m; j0 += kPass) {
      const std::size_t j1 = m - j0 < kPass ? m : j0 + kPass;
      for (std::size_t t0 = 0; t0 < k; t0 += kChunk) {
        const std::size_t t1 = k - t0 < kChunk ? k : t0 + kChunk;
        for (std::size_t s = 0; s < count; ++s) {
          T* const cs = c + (g0 + s * kBlockRows) * ldc;
          T* const st = state + s * kStateValues;
          if (regs[s] == 1) {
            Panels<T, 1>::Run(at + offsets[s], j0, j1, b, ldb, t0, t1, k, st, rows[s], cs, ldc);
          } else {
            Panels<T, 2>::Run(at + offsets[s], j0, j1, b, ldb, t0, t1, k, st, rows[s], cs, ldc);
          }
        }
      }
      // The few rows left go over the pass's rows of B while they are still in the cache.
      if (narrow_from < g1) {
        NarrowTable<T>::kTable.fn[g1 - narrow_from - 1](j1 - j0, k, a + narrow_from * lda, lda,
                                                        b + j0 * ldb, ldb,
                                                        c + narrow_from * ldc + j0, ldc);
      }
    }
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
