// BLAS-style kernels over 64-bit float lists (SSE2).
//
// Axpy computes each value as one multiplication and one addition, never fused, so its results
// equal those of a plain loop. GemvN and CumSum add in a fixed order, described below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirel::mat::asm64 {

// y_i = alpha * x_i + y_i for i < min(len(x), len(y)). x and y may be the same list.
void AxpyUnitary(double alpha, std::span<const double> x, std::span<double> y);

// dst_i = alpha * x_i + y_i for i < min(len(x), len(y), len(dst)). dst may be x or y.
void AxpyUnitaryTo(std::span<double> dst, double alpha, std::span<const double> x,
                   std::span<const double> y);

// Running sums: dst_i = s_0 + ... + s_i for i < n = min(len(dst), len(s)); returns dst cut to n.
// Inside each full group of four values a, b, c, d the pairs a + b and c + d are added first:
// dst = t + a, t + (a + b), u + c, u + (c + d) with u = t + (a + b); the last n mod 4 values are
// added one at a time. dst may be s.
std::span<double> CumSum(std::span<double> dst, std::span<const double> s);

// y = alpha * A * x + beta * y (BLAS gemv without transpose) for the m x n matrix A stored by rows
// with row stride lda (lda >= max(1, n)). incX and incY are the strides of x and y; a negative
// stride walks its list from the far end, as in BLAS. Nothing happens when m or n is 0; when beta
// is 0, y is cleared first (so NaNs in y do not leak).
//
// Row sums: rows go in blocks of 4, then 2, then 1. Per row, a two-lane accumulator adds the
// products of columns (j, j+1) pairwise in column order, so lane 0 sums the even columns and lane 1
// the odd ones; the lanes are then added and an odd last column's product is added after that --
// except for the single last row of an odd m, where that product goes into lane 0 before the lanes
// are added. Each product is rounded before it is added. Finally y_i = alpha * sum_i + beta * y_i.
void GemvN(std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
           const double* x, std::ptrdiff_t incX, double beta, double* y, std::ptrdiff_t incY);

// c += a * b for row-major a (m x n), b (n x p) and c (m x p): for each row i and each k in
// order, AxpyUnitary(a(i, k), row k of b, row i of c), skipping entries of a that equal 0 exactly
// (a NaN is not skipped). c must not overlap a or b. The lists must hold m*n, n*p and m*p values.
void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const double> a,
               std::span<const double> b, std::span<double> c);

}  // namespace mirel::mat::asm64
