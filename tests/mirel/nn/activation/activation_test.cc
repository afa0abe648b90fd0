/*
 * Checks the activation layer in two ways: how names map to kinds, and what each kind computes.
 * Names parse only in their listed spelling or all lower case. Kinds 0 through 23 round-trip
 * through Name, and anything outside that range stops the program. For both float and double, each
 * kind is built with any parameters the reference lists. It is run on the reference input in
 * vector form and row form, and every result is compared with the stored outputs.
 */
#include "mirel/nn/activation/activation.h"

#include <gtest/gtest.h>

#include "mirel/ag/ag.h"
#include "mirel/nn/reference.h"

namespace mirel::nn::activation {
namespace {

using nn::testing::Dense;
using nn::testing::ExpectClose;
using nn::testing::Reference;
using nn::testing::Values;

TEST(ActivationTest, ParseAcceptsListedAndLowerCaseNamesOnly) {
  struct Case {
    const char* name;
    // A negative kind means the name must be rejected with the unknown-activation message that
    // ends in that name.
    int kind;  // -1: unknown
  };
  for (const Case& c : {Case{"relu", 7}, Case{"ReLU", 7}, Case{"gelu", 9}, Case{"GELU", 9},
                        Case{"Identity", 0}, Case{"sparsemax", 23}, Case{"SparseMax", 23},
                        Case{"RELU", -1}, Case{"Relu", -1}, Case{"gelu_new", -1}, Case{"", -1}}) {
    auto got = ParseActivation(c.name);
    if (c.kind < 0) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), std::string("activation: unknown activation function ") + c.name);
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.kind) << c.name;
    }
  }
  // Round trip for every valid kind; 24 and -1 fall outside the range and name nothing.
  for (int k = 0; k < 24; ++k) EXPECT_EQ(*ParseActivation(Name(k)), k);
  EXPECT_EQ(Name(24), "");
  EXPECT_EQ(Name(-1), "");
}

TEST(ActivationDeathTest, UnknownNamesAndKindsStop) {
  EXPECT_DEATH(MustParseActivation("RELU"), "activation: unknown activation function RELU");
  // Kind 24 has an empty name, which is why the expected exit message has two spaces after the
  // colon.
  EXPECT_EXIT(New(24)->Forward({}), ::testing::ExitedWithCode(1), "activation:  not supported");
}

template <class T>
class ActivationForwardTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ActivationForwardTest, Widths);

TYPED_TEST(ActivationForwardTest, EveryKindMatchesReference) {
  const auto& ref = Reference()["activations"];
  const auto x = ref["input"].get<std::vector<double>>();
  for (int kind = 0; kind < 24; ++kind) {
    const std::string name(Name(kind));
    std::vector<ParamPtr> params;
    // Only kinds listed under params get parameters, each wrapped as a scalar of the tested width.
    if (ref["params"].contains(name)) {
      for (double p : ref["params"][name].get<std::vector<double>>()) {
        params.push_back(NewParam(mat::Scalar<TypeParam>(static_cast<TypeParam>(p))));
      }
    }
    auto layer = New(kind, params);
    auto in = Dense<TypeParam>(x);
    // Two inputs must give two outputs, and each is checked on its own against the same reference
    // values.
    auto ys = layer->Forward({in, in});
    ASSERT_EQ(ys.size(), 2u) << name;
    for (const auto& y : ys) {
      SCOPED_TRACE(name);
      ExpectClose(Values(*y), ref["outputs"][name].get<std::vector<double>>(), nn::testing::Tolerance<TypeParam>());
    }
    if (kind == Identity) {
      // Identity hands back the input tensor itself, so the pointers compare equal.
      EXPECT_EQ(ys[0], in);
    }
    // The row form: each row of a stacked matrix as the vector form gives it.
    auto rows = layer->ForwardRows(ag::Stack({in, Dense<TypeParam>(x)}));
    // Stacking two copies of the input gives a 2 x len(input) matrix, and each row must match the
    // vector-form reference.
    ASSERT_EQ(std::vector<int>(rows->Shape().begin(), rows->Shape().end()), (std::vector<int>{2, static_cast<int>(x.size())})) << name;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name + " row " + std::to_string(i));
      ExpectClose(Values(*ag::RowView(rows, i)), ref["outputs"][name].get<std::vector<double>>(),
                  nn::testing::Tolerance<TypeParam>());
    }
  }
}

}  // namespace
}  // namespace mirel::nn::activation
