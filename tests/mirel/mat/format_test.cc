// The text forms of Dense.

#include "mirel/mat/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/test_util.h"

namespace mirel::mat {
namespace {

using testing_util::M;

// The one-line form shows kind, width name, rows×cols and the values in the shortest text of the
// matrix's own width, so float 0.1 prints as 0.1.
TEST(StringTest, OneLineForm) {
  EXPECT_EQ(M<double>(2, 2, {1, 2.5, 3, 4})->String(), "Matrix|Dense[float64](2×2)[1 2.5 3 4]");
  EXPECT_EQ(M<float>(1, 3, {0.1, 2, 3})->String(), "Matrix|Dense[float32](1×3)[0.1 2 3]");
  EXPECT_EQ(M<double>(1, 1, {0.1})->String(), "Matrix|Dense[float64](1×1)[0.1]");
  EXPECT_EQ(M<float>(1, 2, {1e6, -1e-5})->String(), "Matrix|Dense[float32](1×2)[1e+06 -1e-05]");
  // A matrix with no values prints empty brackets.
  EXPECT_EQ(NewDense<float>(WithShape(0, 2))->String(), "Matrix|Dense[float32](0×2)[]");
}

TEST(FormatTest, FloatConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    char verb;
    int prec;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, 'g', -1, "0.1"},
      {0.1f, 'f', 10, "0.1000000015"},
      {0.1f, 'e', -1, "1e-01"},
      {1234.5f, 'e', 2, "1.23e+03"},
      {1234.5f, 'E', -1, "1.2345E+03"},
      {1234.5f, 'f', -1, "1234.5"},
      {1e7f, 'f', -1, "10000000"},
      {1e7f, 'g', -1, "1e+07"},
      {123456.f, 'g', -1, "123456"},
      {0.00001f, 'G', -1, "1E-05"},
      {0.5f, 'g', 3, "0.5"},
      {123456.f, 'g', 3, "1.23e+05"},
      {2.5f, 'f', 0, "2"},
      {1, 'b', -1, "8388608p-23"},
      {-0.5f, 'b', -1, "-8388608p-24"},
      {1, 'x', -1, "0x1p+00"},
      {-3, 'X', -1, "-0X1.8P+01"},
      {1.75f, 'x', 0, "0x1p+01"},
      {nan, 'f', 2, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'e', 3, "-Inf"},
      {1, 'd', -1, "%d"},
      {-0.0f, 'g', -1, "-0"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat32(out, c.v, c.verb, c.prec);
    // The value, verb and precision are streamed into the failure output.
    EXPECT_EQ(out, c.want) << c.v << " " << c.verb << " " << c.prec;
  }
}

TEST(FormatTest, AlignedLayout) {
  struct Case {
    const char* name;
    MatrixPtr m;
    FormatSpec spec;
    std::string want;
  };
  FormatSpec v;
  FormatSpec f10;
  f10.verb = 'f';
  f10.precision = 10;
  FormatSpec big_f;
  big_f.verb = 'F';
  big_f.precision = 2;
  FormatSpec small_f = big_f;
  small_f.verb = 'f';
  FormatSpec width;
  width.verb = 'v';
  width.width = 6;
  // Several rows use ⎡ ⎢ ⎣ brackets, one row plain brackets, and cells in a column line up: ' 1'
  // beside '10'. A double matrix is printed at 32 bits, 'F' and 'f' give the same text, and a
  // width pads the left part of the first cell.
  const Case cases[] = {
      {"two rows", M<double>(2, 2, {1, 2.5, 10, 3}), v, "⎡ 1 2.5⎤\n⎣10 3  ⎦"},
      {"one row", M<float>(1, 3, {1, -2, 3.25}), v, "[1 -2 3.25]"},
      {"three rows", M<float>(3, 1, {1, 22, 0.5}), v, "⎡ 1  ⎤\n⎢22  ⎥\n⎣ 0.5⎦"},
      {"64-bit printed at 32 bits", M<double>(1, 1, {0.1}), f10, "[0.1000000015]"},
      {"verb F", M<float>(2, 1, {1, -0.125}), big_f, "⎡ 1.00⎤\n⎣-0.12⎦"},
      {"verb f", M<float>(2, 1, {1, -0.125}), small_f, "⎡ 1.00⎤\n⎣-0.12⎦"},
      {"width widens the left part", M<float>(1, 2, {1.5, 2}), width, "[   1.5 2]"},
      {"empty", NewDense<float>(WithShape(0, 3)), v, "[]"},
  };
  for (const auto& c : cases) {
    // Exactly one cast succeeds, and its Format is called.
    const auto* f = dynamic_cast<const Dense<float>*>(c.m.get());
    const auto* d = dynamic_cast<const Dense<double>*>(c.m.get());
    EXPECT_EQ(f != nullptr ? f->Format(c.spec) : d->Format(c.spec), c.want) << c.name;
  }
}

// '#' prefixes the type and width, '+' gives the fields alone; the gradient shows as none or as a
// shortened {...}.
TEST(FormatTest, RecordDumps) {
  FormatSpec sharp;
  sharp.sharp = true;
  FormatSpec plus;
  plus.plus = true;
  auto m = M<float>(1, 2, {1, 2.5});
  EXPECT_EQ(m->Format(sharp),
            "Dense<float32>{data: [1, 2.5], grad: none, shape: [1, 2], requires_grad: false}");
  EXPECT_EQ(m->Format(plus), "{data: [1, 2.5], grad: none, shape: [1, 2], requires_grad: false}");

  // A gradient is shown as present; '#' wins over '+'.
  auto d = M<double>(2, 1, {0.1, -3});
  d->SetRequiresGrad(true);
  d->AccGrad(*M<double>(2, 1, {1, 1}));
  sharp.plus = true;
  EXPECT_EQ(d->Format(sharp),
            "Dense<float64>{data: [0.1, -3], grad: Dense<float64>{...}, shape: [2, 1], "
            "requires_grad: true}");
  EXPECT_EQ(d->Format(plus), "{data: [0.1, -3], grad: {...}, shape: [2, 1], requires_grad: true}");
  // An empty matrix shows an empty data list but keeps its 0x3 shape.
  EXPECT_EQ(NewDense<float>(WithShape(0, 3))->Format(plus),
            "{data: [], grad: none, shape: [0, 3], requires_grad: false}");
}

}  // namespace
}  // namespace mirel::mat
