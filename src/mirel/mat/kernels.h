// The vector kernels of each element width behind one name, so that code written once for both
// widths (the dense matrix, the row operators) calls the 32-bit or 64-bit routine by type.
#pragma once

#include <cstddef>
#include <span>

#include "mirel/mat/asm32/asm32.h"
#include "mirel/mat/asm64/asm64.h"
#include "mirel/mat/float/float.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat {

// Declared but not defined: only the float and double specializations below exist, so any other E
// fails to compile at its first use.
template <float_::Width E>
struct Kernels;

// Each float member forwards to the 32-bit routine, and the double specialization mirrors it
// member for member; an operation added to one must be added to the other for width-generic
// callers to build for both widths.
template <>
struct Kernels<float> {
  // The row operators pass one span as both a and y to add in place.
  static void Add(std::span<const float> a, std::span<const float> b, std::span<float> y) {
    matfuncs::Add32(a, b, y);
  }
  static void Sub(std::span<const float> a, std::span<const float> b, std::span<float> y) {
    matfuncs::Sub32(a, b, y);
  }
  static void Div(std::span<const float> a, std::span<const float> b, std::span<float> y) {
    matfuncs::Div32(a, b, y);
  }
  // Gives y = x with c added to each element; SoftmaxRows passes the negated row maximum and
  // LayerNormRows the negated mean.
  static void AddConst(float c, std::span<const float> x, std::span<float> y) {
    matfuncs::AddConst32(c, x, y);
  }
  static void MulConst(float c, std::span<const float> x, std::span<float> y) {
    matfuncs::MulConst32(c, x, y);
  }
  // The order in which this sum adds is what RowSummer in the row operators matches by summing
  // unaligned rows from a copy.
  static float Sum(std::span<const float> x) { return matfuncs::Sum32(x); }
  static float Dot(std::span<const float> a, std::span<const float> b) {
    return matfuncs::DotProd32(a, b);
  }
  // SoftmaxRows passes the same span as both input and output.
  static void Exp(std::span<const float> x, std::span<float> y) { matfuncs::Exp32(x, y); }
  static void Log(std::span<const float> x, std::span<float> y) { matfuncs::Log32(x, y); }
  static void AxpyUnitaryTo(std::span<float> dst, float alpha, std::span<const float> x,
                            std::span<const float> y) {
    asm32::AxpyUnitaryTo(dst, alpha, x, y);
  }
  static void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const float> a,
                        std::span<const float> b, std::span<float> c) {
    asm32::MatrixMul(m, n, p, a, b, c);
  }
};

template <>
struct Kernels<double> {
  static void Add(std::span<const double> a, std::span<const double> b, std::span<double> y) {
    matfuncs::Add64(a, b, y);
  }
  static void Sub(std::span<const double> a, std::span<const double> b, std::span<double> y) {
    matfuncs::Sub64(a, b, y);
  }
  static void Div(std::span<const double> a, std::span<const double> b, std::span<double> y) {
    matfuncs::Div64(a, b, y);
  }
  static void AddConst(double c, std::span<const double> x, std::span<double> y) {
    matfuncs::AddConst64(c, x, y);
  }
  static void MulConst(double c, std::span<const double> x, std::span<double> y) {
    matfuncs::MulConst64(c, x, y);
  }
  static double Sum(std::span<const double> x) { return matfuncs::Sum64(x); }
  static double Dot(std::span<const double> a, std::span<const double> b) {
    return matfuncs::DotProd64(a, b);
  }
  static void Exp(std::span<const double> x, std::span<double> y) { matfuncs::Exp64(x, y); }
  static void Log(std::span<const double> x, std::span<double> y) { matfuncs::Log64(x, y); }
  static void AxpyUnitaryTo(std::span<double> dst, double alpha, std::span<const double> x,
                            std::span<const double> y) {
    asm64::AxpyUnitaryTo(dst, alpha, x, y);
  }
  static void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const double> a,
                        std::span<const double> b, std::span<double> c) {
    asm64::MatrixMul(m, n, p, a, b, c);
  }
};

}  // namespace mirel::mat
