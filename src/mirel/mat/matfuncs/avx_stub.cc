// Temporary: AVX forms forward to the SSE forms until the vector versions land.
#include <cmath>
#include "mirel/mat/matfuncs/matfuncs.h"
namespace mirel::mat::matfuncs {
// Each form here hands its arguments unchanged to the SSE form of the same operation, so a slot
// bound to an AVX form gives the SSE result.
void AddAVX32(std::span<const float> a, std::span<const float> b, std::span<float> y) { AddSSE32(a, b, y); }
void AddAVX64(std::span<const double> a, std::span<const double> b, std::span<double> y) { AddSSE64(a, b, y); }
void SubAVX32(std::span<const float> a, std::span<const float> b, std::span<float> y) { SubSSE32(a, b, y); }
void SubAVX64(std::span<const double> a, std::span<const double> b, std::span<double> y) { SubSSE64(a, b, y); }
void DivAVX32(std::span<const float> a, std::span<const float> b, std::span<float> y) { DivSSE32(a, b, y); }
void DivAVX64(std::span<const double> a, std::span<const double> b, std::span<double> y) { DivSSE64(a, b, y); }
void AddConstAVX32(float c, std::span<const float> x, std::span<float> y) { AddConstSSE32(c, x, y); }
void AddConstAVX64(double c, std::span<const double> x, std::span<double> y) { AddConstSSE64(c, x, y); }
void MulConstAVX32(float c, std::span<const float> x, std::span<float> y) { MulConstSSE32(c, x, y); }
void MulConstAVX64(double c, std::span<const double> x, std::span<double> y) { MulConstSSE64(c, x, y); }
float SumAVX32(std::span<const float> x) { return SumSSE32(x); }
double SumAVX64(std::span<const double> x) { return SumSSE64(x); }
float DotProdAVX32(std::span<const float> a, std::span<const float> b) { return DotProdSSE32(a, b); }
double DotProdAVX64(std::span<const double> a, std::span<const double> b) { return DotProdSSE64(a, b); }
// a holds m rows of k values, row r starting at a + r * lda; y receives one dot product with x for
// each row.
void DotProdRowsAVX32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x, float* y) { DotProdRowsSSE32(m, k, a, lda, x, y); }
void DotProdRowsAVX64(std::size_t m, std::size_t k, const double* a, std::size_t lda, const double* x, double* y) { DotProdRowsSSE64(m, k, a, lda, x, y); }
// The eight-value form runs the four-value form on each half: values 0 to 3, then 4 to 7.
void ExpAVX32(const float* x, float* y) { ExpSSE32(x, y); ExpSSE32(x + 4, y + 4); }
void LogAVX32(const float* x, float* y) { LogSSE32(x, y); LogSSE32(x + 4, y + 4); }
// std::exp on a float argument uses the float overload, one value at a time.
void ExpSSE32(const float* x, float* y) { for (int i = 0; i < 4; ++i) y[i] = std::exp(x[i]); }
// std::log gives minus infinity for a zero input and NaN for a negative one, so no lane needs a
// separate mask here.
void LogSSE32(const float* x, float* y) { for (int i = 0; i < 4; ++i) y[i] = std::log(x[i]); }
}  // namespace mirel::mat::matfuncs
