// Entry points of the AVX kernel files, on plain pointers. The AVX files include nothing but this
// header, the intrinsics and their own internal helpers, so no inline function of a shared header
// (std::span, ...) is ever compiled there with AVX enabled, where the linker could pick that copy
// for baseline code. avx_forms.cc (baseline) wraps these into the list forms of matfuncs.h.
#pragma once

#include <cstddef>

namespace mirel::mat::matfuncs {

void DotProdRowsAVX32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x,
                      float* y);
void MulNTAVX32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc);
void MulNTAVX64(std::size_t n, std::size_t m, std::size_t k, const double* a, std::size_t lda,
                const double* b, std::size_t ldb, double* c, std::size_t ldc);
void ExpAVX32(const float* x, float* y);
void LogAVX32(const float* x, float* y);

namespace avx {

// avx.cc (AVX)
void Add32(const float* x1, const float* x2, float* y, std::size_t n);
void Add64(const double* x1, const double* x2, double* y, std::size_t n);
void Sub32(const float* x1, const float* x2, float* y, std::size_t n);
void Sub64(const double* x1, const double* x2, double* y, std::size_t n);
void Div32(const float* x1, const float* x2, float* y, std::size_t n);
void Div64(const double* x1, const double* x2, double* y, std::size_t n);
float Sum32(const float* x, std::size_t n);
double Sum64(const double* x, std::size_t n);
// avx2.cc (AVX2)
void AddConst32(float c, const float* x, float* y, std::size_t n);
void AddConst64(double c, const double* x, double* y, std::size_t n);
void MulConst32(float c, const float* x, float* y, std::size_t n);
void MulConst64(double c, const double* x, double* y, std::size_t n);
// fma.cc (AVX and FMA)
float DotProd32(const float* x1, const float* x2, std::size_t n);
double DotProd64(const double* x1, const double* x2, std::size_t n);
// gelu_avx2.cc (AVX2 and FMA): y_i = GELU(x_i) for i < n; exact(v) gives the value for a lane
// the vector road cannot round safely. x may be y.
void GELU32(const float* x, float* y, std::size_t n, float (*exact)(float));

}  // namespace avx
}  // namespace mirel::mat::matfuncs
