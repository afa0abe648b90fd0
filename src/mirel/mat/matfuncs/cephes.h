// Constants of the single-precision exponential and logarithm polynomials (each taken as the
// nearest 32-bit value).
#pragma once

namespace mirel::mat::matfuncs::cephes {

// ExpAVX32 clamps its input to [kExpLo, kExpHi] before the range reduction.
inline constexpr float kExpHi = 88.3762626647949f;
inline constexpr float kExpLo = -88.3762626647949f;
inline constexpr float kLog2e = 1.44269504088896341f;
// Together with kExpC2 this forms the constant that the reduction subtracts, as fx * kExpC1 first
// and fx * kExpC2 after.
inline constexpr float kExpC1 = 0.693359375f;
inline constexpr float kExpC2 = -2.12194440e-4f;
// Coefficients run from the highest power down, in the order Horner's rule consumes them.
inline constexpr float kExpP[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                   4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

// The smallest normal float; LogAVX32 raises smaller inputs to it so that their exponent field is
// not zero.
inline constexpr float kMinNorm = 1.17549435e-38f;
inline constexpr float kSqrtHalf = 0.707106781186547524f;
inline constexpr float kLogP[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                                   -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                                   2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
// The same two parts as kExpC2 and kExpC1, here multiplied by the exponent e.
inline constexpr float kLogQ1 = -2.12194440e-4f;
inline constexpr float kLogQ2 = 0.693359375f;

}  // namespace mirel::mat::matfuncs::cephes
