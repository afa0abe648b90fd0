// BLAS-style kernels over 32-bit float lists (unit strides, SSE2).
//
// Each value is computed as one multiplication and one addition, never fused, so the results equal
// those of a plain loop.
#pragma once

#include <cstddef>
#include <span>

namespace mirel::mat::asm32 {

// y_i = alpha * x_i + y_i for i < min(len(x), len(y)). x and y may be the same list.
void AxpyUnitary(float alpha, std::span<const float> x, std::span<float> y);

// dst_i = alpha * x_i + y_i for i < min(len(x), len(y), len(dst)). dst may be x or y.
void AxpyUnitaryTo(std::span<float> dst, float alpha, std::span<const float> x,
                   std::span<const float> y);

// c += a * b for row-major a (m x n), b (n x p) and c (m x p): for each row i and each k in
// order, AxpyUnitary(a(i, k), row k of b, row i of c), skipping entries of a that equal 0 exactly
// (a NaN is not skipped). c must not overlap a or b. The lists must hold m*n, n*p and m*p values.
void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const float> a,
               std::span<const float> b, std::span<float> c);

}  // namespace mirel::mat::asm32
