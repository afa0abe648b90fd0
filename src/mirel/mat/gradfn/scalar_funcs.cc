/*
 * Defines the value and derivative functions named in the header, all in 64-bit arithmetic. Each
 * derivative is a closed form of its own and is not computed from its value function. Piecewise
 * functions branch on comparisons with their parameters, so which branch takes an exact boundary
 * sets the result there. For example, ReLUDeriv gives 1 at 0 and HardTanhDeriv gives 0 at ±1.
 * SafeLogDeriv is the one function here that can stop the program.
 */
#include "mirel/mat/gradfn/scalar_funcs.h"

#include <cmath>

#include "common/fatal.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::gradfn::scalar {

double Tan(double v) { return std::tan(v); }
// The derivative is 1 / cos^2 v, which grows without bound as cos v approaches 0.
double TanDeriv(double v) {
  const double c = std::cos(v);
  return 1.0 / (c * c);
}

double Tanh(double v) { return std::tanh(v); }
// Uses the identity 1 - tanh^2 v, recomputing tanh from v.
double TanhDeriv(double v) {
  const double t = std::tanh(v);
  return 1.0 - t * t;
}

// One definition with the kernels' GELU, so that the vector form of 32-bit matrices and this
// function give the same values.
double GELU(double v) { return matfuncs::GELU64(v); }
double GELUDeriv(double v) {
  // The derivative keeps its own, shorter constants.
  const double v3 = v * v * v;
  const double a = 0.797885 * v + 0.0356774 * v3;
  const double sech = 1.0 / std::cosh(a);
  return sech * sech * (0.398942 * v + 0.0535161 * v3) + 0.5 * std::tanh(a) + 0.5;
}

double HardSigmoid(double v) {
  if (v > 2.5) return 1.0;
  if (v < -2.5) return 0.0;
  return 0.2 * v + 0.5;
}
double HardSigmoidDeriv(double v) { return (v < 2.5 && v > -2.5) ? 0.2 : 0.0; }

double HardTanh(double v) {
  if (v > 1.0) return 1.0;
  if (v < -1.0) return -1.0;
  return v;
}
double HardTanhDeriv(double v) { return (v < 1.0 && v > -1.0) ? 1.0 : 0.0; }

double ReLU(double v) {
  // NaN propagates and -0 becomes +0, as the IEEE maximum of 0 and v would give.
  if (std::isnan(v)) return v;
  if (v == 0.0) return 0.0;
  return v > 0.0 ? v : 0.0;
}
// Gives 1 at both 0 and -0, and 0 for NaN.
double ReLUDeriv(double v) { return v >= 0.0 ? 1.0 : 0.0; }

double Mish(double v) { return v * std::tanh(std::log(1.0 + std::exp(v))); }
// Uses a closed form in e^v, e^2v and e^3v rather than the chain rule through the inner log, exp
// and tanh.
double MishDeriv(double v) {
  const double e1 = std::exp(v);
  const double e2 = std::exp(2.0 * v);
  const double e3 = std::exp(3.0 * v);
  const double w = 4.0 * (v + 1.0) + 4.0 * e2 + e3 + (4.0 * v + 6.0) * e1;
  const double d = 2.0 * e1 + e2 + 2.0;
  return e1 * w / (d * d);
}

double Softsign(double v) { return v / (1.0 + std::fabs(v)); }
double SoftsignDeriv(double v) {
  // 1 - |v| / (|v| + 1) equals 1 / (1 + |v|), so the result is 1 / (1 + |v|)^2; for example, v = 1
  // gives t = 0.5 and a result of 0.25.
  const double t = 1.0 - std::fabs(v / (std::fabs(v) + 1.0));
  return t * t;
}

// This is the derivative of v times the logistic of v, e^v (v + 1 + e^v) / (1 + e^v)^2; at v = 0
// it is 1 * 2 / 4 = 0.5.
double SwishDeriv(double v) {
  const double e = std::exp(v);
  const double d = 1.0 + e;
  return e * (v + 1.0 + e) / (d * d);
}

double CELU(double v, double alpha) {
  if (v <= 0.0) return alpha * (std::exp(v / alpha) - 1.0);
  if (v > 0.0) return v;
  return 0.0;
}
double CELUDeriv(double v, double alpha) {
  // At v = 0 the left branch gives exp(0) = 1, the same as the right side.
  if (v <= 0.0) return std::exp(v / alpha);
  if (v > 0.0) return 1.0;
  return 0.0;
}

double ELU(double v, double alpha) {
  if (v <= 0.0) return alpha * (std::exp(v) - 1.0);
  if (v > 0.0) return v;
  return 0.0;
}
double ELUDeriv(double v, double alpha) {
  // At v = 0 this gives alpha, from the v <= 0 branch.
  if (v <= 0.0) return alpha * std::exp(v);
  if (v > 0.0) return 1.0;
  return 0.0;
}

double LeakyReLU(double v, double alpha) {
  if (v <= 0.0) return alpha * v;
  if (v > 0.0) return v;
  return 0.0;
}
double LeakyReLUDeriv(double v, double alpha) {
  if (v <= 0.0) return alpha;
  if (v > 0.0) return 1.0;
  return 0.0;
}

double SELU(double v, double alpha, double scale) {
  if (v <= 0.0) return alpha * scale * (std::exp(v) - 1.0);
  if (v > 0.0) return scale * v;
  return 0.0;
}
double SELUDeriv(double v, double alpha, double scale) {
  if (v <= 0.0) return alpha * scale * std::exp(v);
  if (v > 0.0) return scale;
  return 0.0;
}

double SoftPlus(double v, double beta, double threshold) {
  if (v <= threshold) return (1.0 / beta) * std::log(1.0 + std::exp(beta * v));
  if (v > threshold) return v;
  return 0.0;
}
// At or below threshold the result is the logistic of beta v; above it the slope is 1, matching
// the value v.
double SoftPlusDeriv(double v, double beta, double threshold) {
  if (v <= threshold) {
    const double e = std::exp(beta * v);
    return e / (1.0 + e);
  }
  if (v > threshold) return 1.0;
  return 0.0;
}

double SoftShrink(double v, double lambda) {
  if (v < -lambda) return v + lambda;
  if (v > lambda) return v - lambda;
  return 0.0;
}
// The result is zero in the closed band from -lambda to lambda, including both edges.
double SoftShrinkDeriv(double v, double lambda) { return (v < -lambda || v > lambda) ? 1.0 : 0.0; }

double Threshold(double v, double threshold, double k) {
  if (v <= threshold) return k;
  if (v > threshold) return v;
  return 0.0;
}
double ThresholdDeriv(double v, double threshold, double k) { return v > threshold ? 1.0 : 0.0; }

double SwishB(double v, double beta) { return v / (std::exp(-beta * v) + 1.0); }
// With beta = 1 this reduces to SwishDeriv.
double SwishBDeriv(double v, double beta) {
  const double e = std::exp(beta * v);
  const double d = 1.0 + e;
  return e * (beta * v + e + 1.0) / (d * d);
}
// Computes v^2 e^(-beta v) / (1 + e^(-beta v))^2, the derivative of v / (e^(-beta v) + 1) with
// respect to beta.
double SwishBBetaDeriv(double v, double beta) {
  const double e = std::exp(-beta * v);
  const double d = 1.0 + e;
  return v * v * e / (d * d);
}

double SafeLogDeriv(double v) {
  if (v > 0.0) return 1.0 / v;
  if (v == 0.0) return 1e8;
  common::Panic("ag: invalid log for negative values");
}

}  // namespace mirel::mat::gradfn::scalar
