/*
 * Checks the scalar activation functions and their derivatives against four kinds of evidence:
 * fixed input and output pairs, how NaN and negative zero come out, a central finite difference of
 * each function, and SafeLogDeriv exiting the process on bad input. Each test calls the functions
 * directly and shares only the kNaN constant. The finite-difference test wraps the parameterised
 * functions in lambdas that fix their extra arguments, so every case is a function of one double.
 */
#include "mirel/mat/gradfn/scalar_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace mirel::mat::gradfn::scalar {
namespace {

// NaN never compares equal to itself, so the tests that use it check with std::isnan or compare
// the returned value against 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScalarFuncsTest, KnownValues) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // The HardSigmoid cases fix its shape: 0.2 * 1 + 0.5 = 0.7, 2.5 already reaches the clamp at 1,
  // and the slope at 0 is 0.2. Threshold returns the replacement when the input equals the
  // threshold (0.5 gives 7), while 0.6 passes through.
  const Case cases[] = {
      {"HardSigmoid(2.5)", HardSigmoid(2.5), 1},
      {"HardSigmoid(-2.5)", HardSigmoid(-2.5), 0},
      {"HardSigmoid(3)", HardSigmoid(3), 1},
      {"HardSigmoid(1)", HardSigmoid(1), 0.7},
      {"HardSigmoidDeriv(2.5)", HardSigmoidDeriv(2.5), 0},
      {"HardSigmoidDeriv(0)", HardSigmoidDeriv(0), 0.2},
      {"HardTanh(-3)", HardTanh(-3), -1},
      {"HardTanhDeriv(1)", HardTanhDeriv(1), 0},
      {"ReLU(-2)", ReLU(-2), 0},
      {"ReLU(3)", ReLU(3), 3},
      {"ReLUDeriv(0)", ReLUDeriv(0), 1},
      {"ReLUDeriv(-1)", ReLUDeriv(-1), 0},
      {"GELU(1)", GELU(1), 0.8411920},
      {"GELU(-1)", GELU(-1), -0.1588080},
      {"GELUDeriv(0)", GELUDeriv(0), 0.5},
      {"MishDeriv(0)", MishDeriv(0), 0.6},
      {"SwishDeriv(0)", SwishDeriv(0), 0.5},
      {"Softsign(1)", Softsign(1), 0.5},
      {"ELU(-1, 1)", ELU(-1, 1), std::exp(-1.0) - 1},
      {"CELU(-2, 2)", CELU(-2, 2), 2 * (std::exp(-1.0) - 1)},
      {"LeakyReLU(-2, 0.1)", LeakyReLU(-2, 0.1), -0.2},
      {"SoftShrink(0.5, 0.5)", SoftShrink(0.5, 0.5), 0},
      {"SoftShrink(1, 0.5)", SoftShrink(1, 0.5), 0.5},
      {"SoftShrink(-1, 0.5)", SoftShrink(-1, 0.5), -0.5},
      {"Threshold(0.5, 0.5, 7)", Threshold(0.5, 0.5, 7), 7},
      {"Threshold(0.6, 0.5, 7)", Threshold(0.6, 0.5, 7), 0.6},
      {"SoftPlus(0, 1, 20)", SoftPlus(0, 1, 20), std::log(2.0)},
      {"SoftPlus(30, 1, 20)", SoftPlus(30, 1, 20), 30},
      {"SELU(1, 2, 3)", SELU(1, 2, 3), 3},
      {"SELU(-1, 2, 3)", SELU(-1, 2, 3), 6 * (std::exp(-1.0) - 1)},
      {"SwishB(0, 1)", SwishB(0, 1), 0},
      {"SafeLogDeriv(0)", SafeLogDeriv(0), 1e8},
      {"SafeLogDeriv(4)", SafeLogDeriv(4), 0.25},
  };
  // The tolerance is absolute, so it is tight for the small results and loose only by comparison
  // for large ones such as SoftPlus(30) = 30.
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 5e-8) << c.what;
}

TEST(ScalarFuncsTest, ReLUKeepsNaNAndClearsNegativeZero) {
  EXPECT_TRUE(std::isnan(ReLU(kNaN)));
  // ReLU(-0.0) must give +0, not -0, so the check looks at the sign bit rather than comparing to
  // zero.
  EXPECT_FALSE(std::signbit(ReLU(-0.0)));
  EXPECT_EQ(ReLUDeriv(kNaN), 0);
}

// Unlike ReLU, which passes NaN through, each of these functions and derivatives must map NaN to
// exactly 0.
TEST(ScalarFuncsTest, NaNGivesZeroForTheParameterisedFunctions) {
  const std::vector<std::pair<const char*, double>> values = {
      {"ELU", ELU(kNaN, 1)},
      {"ELUDeriv", ELUDeriv(kNaN, 1)},
      {"CELU", CELU(kNaN, 1)},
      {"CELUDeriv", CELUDeriv(kNaN, 1)},
      {"LeakyReLU", LeakyReLU(kNaN, 0.1)},
      {"LeakyReLUDeriv", LeakyReLUDeriv(kNaN, 0.1)},
      {"SELU", SELU(kNaN, 2, 3)},
      {"SELUDeriv", SELUDeriv(kNaN, 2, 3)},
      {"SoftPlus", SoftPlus(kNaN, 1, 20)},
      {"SoftPlusDeriv", SoftPlusDeriv(kNaN, 1, 20)},
      {"SoftShrink", SoftShrink(kNaN, 0.5)},
      {"SoftShrinkDeriv", SoftShrinkDeriv(kNaN, 0.5)},
      {"Threshold", Threshold(kNaN, 0.5, 7)},
      {"ThresholdDeriv", ThresholdDeriv(kNaN, 0.5, 7)},
  };
  for (const auto& [name, v] : values) EXPECT_EQ(v, 0.0) << name;
}

// Every derivative against a central difference of its function, at points away from kinks.
TEST(ScalarFuncsTest, DerivativesMatchFiniteDifferences) {
  using F = std::function<double(double)>;
  // std::function lets plain functions and capture-free lambdas that fix extra parameters share
  // one case type.
  struct Case {
    std::string name;
    F f;
    F df;
    double tolerance;
  };
  // The "SwishB in beta" case differentiates with respect to beta at x = 0.8, so the points below
  // are used as beta values.
  const std::vector<Case> cases = {
      {"Tan", Tan, TanDeriv, 1e-6},
      {"Tanh", Tanh, TanhDeriv, 1e-6},
      // The derivative keeps shorter constants than the function.
      {"GELU", GELU, GELUDeriv, 1e-5},
      {"HardSigmoid", HardSigmoid, HardSigmoidDeriv, 1e-6},
      {"HardTanh", HardTanh, HardTanhDeriv, 1e-6},
      {"ReLU", ReLU, ReLUDeriv, 1e-6},
      {"Mish", Mish, MishDeriv, 1e-6},
      {"Softsign", Softsign, SoftsignDeriv, 1e-6},
      {"Swish", [](double v) { return v / (1 + std::exp(-v)); }, SwishDeriv, 1e-6},
      {"CELU", [](double v) { return CELU(v, 1.5); }, [](double v) { return CELUDeriv(v, 1.5); },
       1e-6},
      {"ELU", [](double v) { return ELU(v, 0.7); }, [](double v) { return ELUDeriv(v, 0.7); },
       1e-6},
      {"LeakyReLU", [](double v) { return LeakyReLU(v, 0.1); },
       [](double v) { return LeakyReLUDeriv(v, 0.1); }, 1e-6},
      {"SELU", [](double v) { return SELU(v, 1.67, 1.05); },
       [](double v) { return SELUDeriv(v, 1.67, 1.05); }, 1e-6},
      {"SoftPlus", [](double v) { return SoftPlus(v, 2, 1); },
       [](double v) { return SoftPlusDeriv(v, 2, 1); }, 1e-6},
      {"SoftShrink", [](double v) { return SoftShrink(v, 0.3); },
       [](double v) { return SoftShrinkDeriv(v, 0.3); }, 1e-6},
      {"Threshold", [](double v) { return Threshold(v, 0.2, 5); },
       [](double v) { return ThresholdDeriv(v, 0.2, 5); }, 1e-6},
      {"SwishB", [](double v) { return SwishB(v, 1.3); },
       [](double v) { return SwishBDeriv(v, 1.3); }, 1e-6},
      {"SwishB in beta", [](double b) { return SwishB(0.8, b); },
       [](double b) { return SwishBBetaDeriv(0.8, b); }, 1e-6},
      {"Log", [](double v) { return std::log(v); }, SafeLogDeriv, 1e-6},
  };
  // No point lies within h of a kink: the points avoid 0, ±1, ±2.5, 0.2 and ±0.3.
  const double points[] = {-2.7, -1.1, -0.45, 0.35, 0.9, 1.4, 2.8};
  const double h = 1e-6;
  for (const Case& c : cases) {
    for (double v : points) {
      // Log is undefined at and below zero, so only the positive points are used for it.
      if (c.name == "Log" && v <= 0) continue;
      const double numeric = (c.f(v + h) - c.f(v - h)) / (2 * h);
      // The bound is absolute near a zero slope and relative for steep ones. For example, a slope
      // of 5 with a tolerance of 1e-6 allows 6e-6.
      EXPECT_NEAR(c.df(v), numeric, c.tolerance * (1 + std::fabs(numeric)))
          << c.name << " at " << v;
    }
  }
}

// Each EXPECT_EXIT runs the call in a child process and expects exit code 2 with the message on
// stderr. NaN is expected to fail with the same message as a negative input.
TEST(ScalarFuncsDeathTest, SafeLogDerivStopsOnNegativeAndNaN) {
  EXPECT_EXIT(SafeLogDeriv(-1), testing::ExitedWithCode(2), "ag: invalid log for negative values");
  EXPECT_EXIT(SafeLogDeriv(kNaN), testing::ExitedWithCode(2),
              "ag: invalid log for negative values");
}

}  // namespace
}  // namespace mirel::mat::gradfn::scalar
