// Activation layers: an element-wise or vector function chosen from 24 kinds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::activation {

// The kinds, numbered from 0 in this order (the numbers are stored in model files).
enum Activation : int {
  Identity = 0,
  Tan,
  Tanh,
  Sigmoid,
  HardSigmoid,
  HardTanh,
  Softsign,
  ReLU,
  CELU,
  GELU,
  ELU,
  PositiveELU,
  SwishB,
  Swish,
  SiLU,
  Mish,
  LeakyReLU,
  SELU,
  SoftPlus,
  SoftShrink,
  Threshold,
  Softmax,
  LogSoftmax,
  SparseMax,
};

// The name of a kind ("" for a number outside the table).
std::string_view Name(int kind);

// The kind of a name, accepted exactly as in the name table or in all lower case; otherwise the
// error "activation: unknown activation function <name>".
common::Result<Activation> ParseActivation(std::string_view name);
// As ParseActivation; an unknown name stops the program with that error's text.
Activation MustParseActivation(std::string_view name);

class Model final : public StandardModel {
 public:
  nn::Module Module;
  int Activation = Identity;
  // The parameters of a parameterised kind, in the order of the kind's function (alpha; beta;
  // alpha and scale; beta and threshold; lambda; threshold and k).
  std::vector<ParamPtr> Params;

  // Applies the kind's function to each input, one output per input (Identity returns the inputs
  // themselves). A kind without a function ends the program with "activation: %s not supported",
  // before any input is looked at.
  std::vector<mat::TensorPtr> Forward(const std::vector<mat::TensorPtr>& xs) const override;
  // The same for inputs held as the rows of one matrix. Element-wise kinds make one node over the
  // whole matrix; the vector kinds (Softmax, LogSoftmax, SparseMax) apply to each row.
  mat::TensorPtr ForwardRows(const mat::TensorPtr& x) const override;
  // Gives rows as wide as it takes.
  common::Result<int> RowWidth(int in) const override { return in; }

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Activation", Activation);
    a("Params", Params);
  }
  // A layer read from a model file has a kind with a function and, for a parameterised kind, the
  // one-value parameters that the function takes: what Forward needs.
  common::Status Validate() const;
};

// A layer of the given kind with the given parameters; nothing is checked here.
std::shared_ptr<Model> New(int kind, std::vector<ParamPtr> params = {});

}  // namespace mirel::nn::activation
