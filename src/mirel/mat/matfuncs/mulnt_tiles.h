// Shared driver of the matrix product kernels C = A·Bᵀ: walks C in tiles of up to RA rows of A by
// RB rows of B and calls the form's tile routine for each. Every value of C is computed by the
// same steps whatever tile it falls in, so the result does not depend on the blocking.
#pragma once

#include <cstddef>
#include <utility>

namespace mirel::mat::matfuncs {
namespace {  // internal linkage: included by files built for different instruction sets

// A tile routine: C[p][q] = row p of a · row q of b for p < ra, q < rb.
template <typename T>
using TileFn = void (*)(const T* a, std::size_t lda, const T* b, std::size_t ldb, std::size_t k,
                        T* c, std::size_t ldc);

// Rows of B per block: a block of B rows stays in the first-level cache while every row of A
// passes over it. Always a multiple of RB (at least RB).
template <typename T, int RB>
constexpr std::size_t BlockRowsOfB(std::size_t k) {
  constexpr std::size_t kBudget = 24 * 1024;  // bytes of B per block
  std::size_t rows = kBudget / (k * sizeof(T));
  rows -= rows % RB;
  return rows < RB ? RB : rows;
}

// Tiles<T, RA, RB, Tile>::Run: Tile<T, P, Q> must be a TileFn for 1 <= P <= RA, 1 <= Q <= RB.
template <typename T, int RA, int RB, template <typename, int, int> class Tile>
struct Tiles {
  // Every tile shape, at (P - 1) * RB + (Q - 1). A plain array: no library code is compiled into
  // the kernel files.
  struct Table {
    TileFn<T> fn[RA * RB];
  };
  template <std::size_t... I>
  static constexpr Table MakeTable(std::index_sequence<I...>) {
    return Table{{Tile<T, static_cast<int>(I / RB) + 1, static_cast<int>(I % RB) + 1>::Run...}};
  }
  static constexpr Table kTable = MakeTable(std::make_index_sequence<RA * RB>());
  static void Call(std::size_t ra, std::size_t rb, const T* a, std::size_t lda, const T* b,
                   std::size_t ldb, std::size_t k, T* c, std::size_t ldc) {
    kTable.fn[(ra - 1) * RB + (rb - 1)](a, lda, b, ldb, k, c, ldc);
  }

  static void Run(std::size_t n, std::size_t m, std::size_t k, const T* a, std::size_t lda,
                  const T* b, std::size_t ldb, T* c, std::size_t ldc) {
    if (n == 0 || m == 0) return;
    if (k == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) c[i * ldc + j] = 0;
      }
      return;
    }
    const std::size_t block = BlockRowsOfB<T, RB>(k);
    for (std::size_t j0 = 0; j0 < m; j0 += block) {
      const std::size_t j1 = m - j0 < block ? m : j0 + block;
      std::size_t i = 0;
      for (; i + RA <= n; i += RA) RowOfTiles<RA>(i, j0, j1, k, a, lda, b, ldb, c, ldc);
      if (i < n) {
        const std::size_t ra = n - i;
        for (std::size_t j = j0; j < j1; j += RB) {
          const std::size_t rb = j1 - j < RB ? j1 - j : RB;
          Call(ra, rb, a + i * lda, lda, b + j * ldb, ldb, k, c + i * ldc + j, ldc);
        }
      }
    }
  }

  // One band of P full rows of A across the B rows j0..j1.
  template <int P>
  static void RowOfTiles(std::size_t i, std::size_t j0, std::size_t j1, std::size_t k, const T* a,
                         std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc) {
    std::size_t j = j0;
    for (; j + RB <= j1; j += RB) {
      Tile<T, P, RB>::Run(a + i * lda, lda, b + j * ldb, ldb, k, c + i * ldc + j, ldc);
    }
    if (j < j1) Call(P, j1 - j, a + i * lda, lda, b + j * ldb, ldb, k, c + i * ldc + j, ldc);
  }
};

}  // namespace
}  // namespace mirel::mat::matfuncs
