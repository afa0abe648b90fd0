/*
 * Checks the layer-norm layer at both widths, float and double, against the JSON reference values.
 * It covers Forward over a list of column vectors, an all-equal input whose normalised part
 * vanishes so only the shift is left, an empty input list, and the row form over a stacked matrix.
 * Each test installs the scale W and shift B with ReplaceValue before it runs the layer.
 */
#include "mirel/nn/normalization/layernorm/layernorm.h"

#include <gtest/gtest.h>

#include "mirel/ag/ag.h"
#include "mirel/nn/reference.h"

namespace mirel::nn::normalization::layernorm {
namespace {

using nn::testing::Dense;
using nn::testing::ExpectClose;
using nn::testing::Reference;
using nn::testing::Values;

template <class T>
class LayerNormTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LayerNormTest, Widths);

TYPED_TEST(LayerNormTest, ForwardMatchesReference) {
  const auto& ref = Reference()["layernorm"];
  const auto x = ref["x"].get<std::vector<double>>();
  auto layer = New<TypeParam>(static_cast<int>(x.size()), ref["eps"].get<double>());
  // Epsilon is held at the layer's own width: 32 bits for float, 64 for double.
  EXPECT_EQ(layer->Eps->Item().BitSize(), 8 * static_cast<int>(sizeof(TypeParam)));
  layer->W->ReplaceValue(Dense<TypeParam>(ref["w"].get<std::vector<double>>()));
  layer->B->ReplaceValue(Dense<TypeParam>(ref["b"].get<std::vector<double>>()));
  // The same input is passed twice, and each output must match the one reference result.
  auto ys = layer->Forward({Dense<TypeParam>(x), Dense<TypeParam>(x)});
  ASSERT_EQ(ys.size(), 2u);
  for (const auto& y : ys) {
    ExpectClose(Values(*y), ref["y"].get<std::vector<double>>(), nn::testing::Tolerance<TypeParam>());
  }
}

TYPED_TEST(LayerNormTest, ConstantVectorGivesTheShiftAndEmptyInputNothing) {
  auto layer = New<TypeParam>(3, 1e-5);
  layer->W->ReplaceValue(Dense<TypeParam>({2, 3, 4}));
  layer->B->ReplaceValue(Dense<TypeParam>({0.25, -1, 7}));
  auto ys = layer->Forward({Dense<TypeParam>({5, 5, 5})});
  ASSERT_EQ(ys.size(), 1u);
  // This compares exactly. Each entry equals the mean of 5, so every deviation is zero, W drops
  // out whatever its values, and B alone is left.
  EXPECT_EQ(Values(*ys[0]), (std::vector<double>{0.25, -1, 7}));
  // An empty list of inputs gives an empty list of outputs.
  EXPECT_TRUE(layer->Forward({}).empty());
}

TYPED_TEST(LayerNormTest, RowFormNormalizesEachRow) {
  const auto& ref = Reference()["layernorm"];
  const auto x = ref["x"].get<std::vector<double>>();
  auto layer = New<TypeParam>(static_cast<int>(x.size()), ref["eps"].get<double>());
  layer->W->ReplaceValue(Dense<TypeParam>(ref["w"].get<std::vector<double>>()));
  layer->B->ReplaceValue(Dense<TypeParam>(ref["b"].get<std::vector<double>>()));
  std::vector<double> constant(x.size(), 5);
  // Rows 0 and 2 must match the reference, and the all-fives middle row must give B. This shows
  // each row is normalised on its own and the result keeps the 3 x n shape.
  auto y = layer->ForwardRows(ag::Stack({Dense<TypeParam>(x), Dense<TypeParam>(constant), Dense<TypeParam>(x)}));
  ASSERT_EQ(std::vector<int>(y->Shape().begin(), y->Shape().end()), (std::vector<int>{3, static_cast<int>(x.size())}));
  const double tol = nn::testing::Tolerance<TypeParam>();
  ExpectClose(Values(*ag::RowView(y, 0)), ref["y"].get<std::vector<double>>(), tol);
  ExpectClose(Values(*ag::RowView(y, 1)), ref["b"].get<std::vector<double>>(), tol);
  ExpectClose(Values(*ag::RowView(y, 2)), ref["y"].get<std::vector<double>>(), tol);
}

}  // namespace
}  // namespace mirel::nn::normalization::layernorm
