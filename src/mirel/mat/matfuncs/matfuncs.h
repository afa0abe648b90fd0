// Vector kernels over plain lists of 32-bit and 64-bit floats.
//
// Every list routine exists in an AVX form and an SSE form. The public entry points (Add32, Sum64,
// DotProd32, ...) call through a routine slot that is bound once, at program start-up, from the
// processor's features (CPUID and XGETBV); afterwards a call costs one indirect call. The forms are
// also callable directly (tests run both on any machine; an AVX form must only be called when the
// matching Has* flag below is true).
//
// Lists are std::span. Unless stated otherwise:
//   - the length of the first input list is the element count n; the second input and the output
//     must hold at least n values (not checked);
//   - the output may be the same list as an input (in-place use);
//   - an empty first list is a no-op (sums and dot products give 0).
//
// Sums and dot products add in a fixed order, so their rounding is fixed per form:
//   two vector accumulators A and B; (SSE only) leading values are added into lane 0 of A until the
//   aligned list (x for Sum, x2 for DotProd) reaches a 16-byte boundary; blocks of 14, 8 and 4
//   registers' worth, registers going alternately into A and B; single registers into A; remaining
//   values into a scalar T (AVX) or lane 0 of A (SSE); then V = A + B, and the lanes are folded:
//   AVX 32-bit ((W0+W1)+(W2+W3)) with W_j = V_j+4 + V_j and T added to W0, AVX 64-bit W0+W1;
//   SSE 32-bit (V0+V1)+(V2+V3), SSE 64-bit V0+V1. The AVX dot products fuse each multiply-add
//   (FMA); the SSE ones round each product before adding it.
#pragma once

#include <cstddef>
#include <span>

namespace mirel::mat::matfuncs {

// Processor features, computed once at start-up.
bool HasAVX();   // AVX and the OS saves the 256-bit register state
bool HasAVX2();  // AVX2 and the same OS condition
bool HasAVX512();  // AVX-512 F, DQ, BW and VL, and the OS saves the opmask and 512-bit state
bool HasFMA();   // FMA3

// ---- The forms themselves ----

void AddAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void AddAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);
void AddSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void AddSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);
void SubAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void SubAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);
void SubSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void SubSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);
void DivAVX32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void DivAVX64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);
void DivSSE32(std::span<const float> x1, std::span<const float> x2, std::span<float> y);
void DivSSE64(std::span<const double> x1, std::span<const double> x2, std::span<double> y);

void AddConstAVX32(float c, std::span<const float> x, std::span<float> y);     // needs AVX2
void AddConstAVX64(double c, std::span<const double> x, std::span<double> y);  // needs AVX2
void AddConstSSE32(float c, std::span<const float> x, std::span<float> y);
void AddConstSSE64(double c, std::span<const double> x, std::span<double> y);
void MulConstAVX32(float c, std::span<const float> x, std::span<float> y);     // needs AVX2
void MulConstAVX64(double c, std::span<const double> x, std::span<double> y);  // needs AVX2
void MulConstSSE32(float c, std::span<const float> x, std::span<float> y);
void MulConstSSE64(double c, std::span<const double> x, std::span<double> y);

float SumAVX32(std::span<const float> x);
double SumAVX64(std::span<const double> x);
float SumSSE32(std::span<const float> x);
double SumSSE64(std::span<const double> x);

float DotProdAVX32(std::span<const float> x1, std::span<const float> x2);     // needs AVX and FMA
double DotProdAVX64(std::span<const double> x1, std::span<const double> x2);  // needs AVX and FMA
float DotProdSSE32(std::span<const float> x1, std::span<const float> x2);
double DotProdSSE64(std::span<const double> x1, std::span<const double> x2);

void DotProdRowsAVX32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x,
                      float* y);  // needs AVX and FMA
void DotProdRowsSSE32(std::size_t m, std::size_t k, const float* a, std::size_t lda, const float* x,
                      float* y);

void MulNTAVX32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc);  // needs AVX and FMA
void MulNTAVX64(std::size_t n, std::size_t m, std::size_t k, const double* a, std::size_t lda,
                const double* b, std::size_t ldb, double* c,
                std::size_t ldc);  // needs AVX and FMA
void MulNTSSE32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc);
void MulNTSSE64(std::size_t n, std::size_t m, std::size_t k, const double* a, std::size_t lda,
                const double* b, std::size_t ldb, double* c, std::size_t ldc);
void MulNTAVX51232(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                   const float* b, std::size_t ldb, float* c,
                   std::size_t ldc);  // needs AVX-512 and FMA
void MulNTAVX51264(std::size_t n, std::size_t m, std::size_t k, const double* a,
                   std::size_t lda, const double* b, std::size_t ldb, double* c,
                   std::size_t ldc);  // needs AVX-512 and FMA

// The vector exponential and logarithm of one block: 8 values (AVX2 forms) or 4 values (SSE forms)
// read from x and written to y (which may be x). Log forms give NaN for x <= 0, as the block
// polynomial does; Log32 turns the zeros into -inf afterwards.
void ExpAVX32(const float* x, float* y);  // needs AVX2
void ExpSSE32(const float* x, float* y);
void LogAVX32(const float* x, float* y);  // needs AVX2
void LogSSE32(const float* x, float* y);

// The 32-bit GELU of a list (see GELU32 below). The AVX form needs AVX2 and FMA, the AVX-512 form
// AVX-512 and FMA.
void GELUAVX32(std::span<const float> x, std::span<float> y);
void GELUAVX51232(std::span<const float> x, std::span<float> y);
void GELUScalar32(std::span<const float> x, std::span<float> y);

using Binary32 = void (*)(std::span<const float>, std::span<const float>, std::span<float>);
using Binary64 = void (*)(std::span<const double>, std::span<const double>, std::span<double>);
using Const32 = void (*)(float, std::span<const float>, std::span<float>);
using Const64 = void (*)(double, std::span<const double>, std::span<double>);
using Sum32Fn = float (*)(std::span<const float>);
using Sum64Fn = double (*)(std::span<const double>);
using Dot32Fn = float (*)(std::span<const float>, std::span<const float>);
using Dot64Fn = double (*)(std::span<const double>, std::span<const double>);
using Rows32Fn = void (*)(std::size_t, std::size_t, const float*, std::size_t, const float*,
                          float*);
using MulNT32Fn = void (*)(std::size_t, std::size_t, std::size_t, const float*, std::size_t,
                           const float*, std::size_t, float*, std::size_t);
using MulNT64Fn = void (*)(std::size_t, std::size_t, std::size_t, const double*, std::size_t,
                           const double*, std::size_t, double*, std::size_t);

namespace internal {
// The routine slots. They hold the SSE forms from the start (constant initialization) and are
// rebound once by the kernel library's start-up hook, before any ordinary static initializer of the
// program runs; nothing writes them afterwards.
struct Slots {
  Binary32 add32;
  Binary64 add64;
  Binary32 sub32;
  Binary64 sub64;
  Binary32 div32;
  Binary64 div64;
  Sum32Fn sum32;
  Sum64Fn sum64;
  Const32 add_const32;
  Const64 add_const64;
  Const32 mul_const32;
  Const64 mul_const64;
  Dot32Fn dot_prod32;
  Dot64Fn dot_prod64;
  Rows32Fn dot_prod_rows32;
  MulNT32Fn mul_nt32;
  MulNT64Fn mul_nt64;
};
extern Slots slots;

// Exp32 and Log32 with the block width chosen by the caller (8 with avx2, which the processor
// must then have; else 4): lets tests run the SSE road on any machine.
void Exp32With(bool avx2, std::span<const float> x, std::span<float> y);
void Log32With(bool avx2, std::span<const float> x, std::span<float> y);
}  // namespace internal

// ---- Public entry points: the form chosen at start-up ----

// y_i = x1_i + x2_i, x1_i - x2_i, x1_i / x2_i for i < len(x1).
inline void Add32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  internal::slots.add32(x1, x2, y);
}
inline void Add64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  internal::slots.add64(x1, x2, y);
}
inline void Sub32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  internal::slots.sub32(x1, x2, y);
}
inline void Sub64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  internal::slots.sub64(x1, x2, y);
}
inline void Div32(std::span<const float> x1, std::span<const float> x2, std::span<float> y) {
  internal::slots.div32(x1, x2, y);
}
inline void Div64(std::span<const double> x1, std::span<const double> x2, std::span<double> y) {
  internal::slots.div64(x1, x2, y);
}
// y_i = c + x_i and y_i = c * x_i for i < len(x).
inline void AddConst32(float c, std::span<const float> x, std::span<float> y) {
  internal::slots.add_const32(c, x, y);
}
inline void AddConst64(double c, std::span<const double> x, std::span<double> y) {
  internal::slots.add_const64(c, x, y);
}
inline void MulConst32(float c, std::span<const float> x, std::span<float> y) {
  internal::slots.mul_const32(c, x, y);
}
inline void MulConst64(double c, std::span<const double> x, std::span<double> y) {
  internal::slots.mul_const64(c, x, y);
}
// Sum of x (0 when empty), in the order described at the top.
inline float Sum32(std::span<const float> x) { return internal::slots.sum32(x); }
inline double Sum64(std::span<const double> x) { return internal::slots.sum64(x); }
// Sum of x1_i * x2_i for i < len(x1) (0 when empty), in the order described at the top.
inline float DotProd32(std::span<const float> x1, std::span<const float> x2) {
  return internal::slots.dot_prod32(x1, x2);
}
inline double DotProd64(std::span<const double> x1, std::span<const double> x2) {
  return internal::slots.dot_prod64(x1, x2);
}

// y_i = DotProd32(row i of a, x) for i < m, where a holds m rows of k values with row stride lda
// (lda >= k) and x holds k values; y holds m values and must not overlap a or x. Gives bit for bit
// the same values as calling DotProd32 row by row, but works on several rows at once.
inline void DotProdRows32(std::size_t m, std::size_t k, const float* a, std::size_t lda,
                          const float* x, float* y) {
  internal::slots.dot_prod_rows32(m, k, a, lda, x, y);
}

// The matrix product C = A·Bᵀ: c[i*ldc + j] = sum over t < k of a[i*lda + t] * b[j*ldb + t] for
// i < n, j < m. A holds n rows and B m rows of k values each (row strides lda, ldb >= k); C gets n
// rows of m values (row stride ldc >= m) and is overwritten; it must not overlap A or B. Any sizes
// and addresses are allowed: k = 0 gives zeros, n = 0 or m = 0 writes nothing. No allocation
// (but see the AVX-512 forms below).
// Each value of C is summed in an order fixed per form (independent of n, m, strides, addresses
// and of where the value falls in the kernel's tiles), so results are reproducible:
//   the k products go round-robin into the lanes of one vector accumulator (8 lanes AVX 32-bit,
//   4 lanes AVX 64-bit and SSE 32-bit, 2 lanes SSE 64-bit): lane l adds the products of positions
//   t = l, l + lanes, l + 2*lanes, ... in increasing t, starting from +0 (a missing position of the
//   last partial register counts as a product 0*0); the AVX forms fuse each multiply-add (FMA),
//   the SSE forms round each product before adding it. The lanes are then folded:
//   8 lanes ((v0+v1)+(v2+v3))+((v4+v5)+(v6+v7)), 4 lanes (v0+v1)+(v2+v3), 2 lanes v0+v1.
// The result is therefore not bit for bit that of DotProd32/DotProd64 on the same rows.
// The AVX-512 forms (chosen when the processor has them) give every value of C a lane of its own
// and add its products one after the other with fused multiply-adds:
//   c = +0, then c = fma(a_t, b_t, c) for t = 0, 1, ..., k - 1.
// Unlike the others they allocate: they copy up to 64 rows of A at a time into a buffer owned by
// the calling thread (allocated on the thread's first product of more than 8 rows and grown to
// its largest: 64 rows of k values plus a few KiB), kept until the thread ends.
inline void MulNT32(std::size_t n, std::size_t m, std::size_t k, const float* a, std::size_t lda,
                    const float* b, std::size_t ldb, float* c, std::size_t ldc) {
  internal::slots.mul_nt32(n, m, k, a, lda, b, ldb, c, ldc);
}
inline void MulNT64(std::size_t n, std::size_t m, std::size_t k, const double* a,
                    std::size_t lda, const double* b, std::size_t ldb, double* c,
                    std::size_t ldc) {
  internal::slots.mul_nt64(n, m, k, a, lda, b, ldb, c, ldc);
}

// y_i = e^x_i and y_i = ln(x_i). Full blocks of 8 values (with AVX2; else 4) go through the vector
// polynomial (clamped inputs), the rest through the standard 64-bit function rounded to 32 bits.
// Log32 gives -inf for every zero input. Both may run in place (y the same list as x). A y shorter
// than x stops the program (index out of range) before anything is written.
void Exp32(std::span<const float> x, std::span<float> y);
void Log32(std::span<const float> x, std::span<float> y);
// y_i = GELU(x_i) = 0.5 x (1 + tanh(0.7978845608028654 (x + 0.044715 x^3))), computed in 64 bits
// with the standard tanh, in that order of operations, and rounded to 32 bits. The AVX form
// computes four values at a time (the AVX-512 form, chosen when the processor has it, eight) with
// a vector tanh and falls back to the standard one for any value whose rounding to 32 bits could
// come out differently, so every form gives the same bits.
// May run in place; a y shorter than x stops the program before anything is written.
void GELU32(std::span<const float> x, std::span<float> y);
// The 64-bit GELU of one value, as above.
double GELU64(double v);

// The standard 64-bit exponential and logarithm of each value; same length check.
void Exp64(std::span<const double> x, std::span<double> y);
void Log64(std::span<const double> x, std::span<double> y);

}  // namespace mirel::mat::matfuncs
