// Entry points of the AVX-512 kernel files, on plain pointers (see avx_entry.h for why these files
// include no shared header with inline library code). Declared for callers in matfuncs.h.
#pragma once

#include <cstddef>

namespace mirel::mat::matfuncs {

void MulNTAVX51232(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                   const float* b, std::size_t ldb, float* c, std::size_t ldc);
void MulNTAVX51264(std::size_t n, std::size_t m, std::size_t k, const double* a,
                   std::size_t lda, const double* b, std::size_t ldb, double* c,
                   std::size_t ldc);

namespace avx512 {
// gelu_avx512.cc: y_i = GELU(x_i) for i < n; exact(v) gives the value for a lane the vector road
// leaves. x may be y.
void GELU32(const float* x, float* y, std::size_t n, float (*exact)(float));
}  // namespace avx512

// A buffer of at least `bytes` bytes aligned to 64, owned by the calling thread and reused by its
// next call (defined in baseline code: it allocates). The AVX-512 products copy rows of A into it.
void* MulNTScratch(std::size_t bytes);

}  // namespace mirel::mat::matfuncs
