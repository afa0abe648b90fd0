/*
 * Typed tests, run for float and double, of a linear layer from New<E>(inputs, outputs). A new
 * layer has zero weights and bias, so every input maps to zeros. Forward, which takes a list of
 * input vectors, and ForwardRows, which takes the inputs stacked as rows of one matrix, are both
 * compared with shared reference values within a tolerance that depends on the element type.
 */
#include "mirel/nn/linear/linear.h"

#include <gtest/gtest.h>

#include "mirel/ag/ag.h"
#include "mirel/nn/reference.h"

namespace mirel::nn::linear {
namespace {

using nn::testing::Dense;
using nn::testing::ExpectClose;
using nn::testing::Reference;
using nn::testing::Values;

template <class T>
class LinearTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LinearTest, Widths);

TYPED_TEST(LinearTest, NewLayerMapsEveryInputToZeros) {
  auto layer = New<TypeParam>(4, 3);
  // W is outputs × inputs: New(4, 3) gives 3 rows and 4 columns.
  EXPECT_EQ(layer->W->Shape()[0], 3);
  EXPECT_EQ(layer->W->Shape()[1], 4);
  EXPECT_TRUE(layer->W->RequiresGrad());
  auto ys = layer->Forward({Dense<TypeParam>({1, 2, 3, 4}), Dense<TypeParam>({-1, 0, 5, 9})});
  ASSERT_EQ(ys.size(), 2u);
  for (const auto& y : ys) EXPECT_EQ(Values(*y), (std::vector<double>{0, 0, 0}));
  // WithBiasGrad(false) switches off gradients for the bias B.
  EXPECT_FALSE(layer->WithBiasGrad(false).B->RequiresGrad());
}

TYPED_TEST(LinearTest, ForwardMatchesReference) {
  const auto& ref = Reference()["linear"];
  auto layer = New<TypeParam>(4, 3);
  // The reference's flat list of 12 weights is shaped into 3 rows of 4 columns, matching W.
  layer->W->ReplaceValue(Dense<TypeParam>(ref["w"].get<std::vector<double>>(), 3, 4));
  layer->B->ReplaceValue(Dense<TypeParam>(ref["b"].get<std::vector<double>>()));
  std::vector<mat::TensorPtr> xs;
  for (const auto& x : ref["xs"]) xs.push_back(Dense<TypeParam>(x.get<std::vector<double>>()));
  auto ys = layer->Forward(xs);
  ASSERT_EQ(ys.size(), xs.size());
  for (std::size_t i = 0; i < ys.size(); ++i) {
    ExpectClose(Values(*ys[i]), ref["ys"][i].get<std::vector<double>>(), nn::testing::Tolerance<TypeParam>());
  }
}

TYPED_TEST(LinearTest, RowFormMatchesReference) {
  const auto& ref = Reference()["linear"];
  auto layer = New<TypeParam>(4, 3);
  layer->W->ReplaceValue(Dense<TypeParam>(ref["w"].get<std::vector<double>>(), 3, 4));
  layer->B->ReplaceValue(Dense<TypeParam>(ref["b"].get<std::vector<double>>()));
  std::vector<mat::TensorPtr> xs;
  for (const auto& x : ref["xs"]) xs.push_back(Dense<TypeParam>(x.get<std::vector<double>>()));
  // The stacked input has one row per input. The n×3 result's row i must equal the reference
  // output for input i.
  auto y = layer->ForwardRows(ag::Stack(xs));
  ASSERT_EQ(std::vector<int>(y->Shape().begin(), y->Shape().end()), (std::vector<int>{static_cast<int>(xs.size()), 3}));
  for (std::size_t i = 0; i < xs.size(); ++i) {
    ExpectClose(Values(*ag::RowView(y, static_cast<int>(i))), ref["ys"][i].get<std::vector<double>>(),
                nn::testing::Tolerance<TypeParam>());
  }
}

}  // namespace
}  // namespace mirel::nn::linear
