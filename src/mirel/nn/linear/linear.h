// The affine layer: y = W·x + B for each input vector.
#pragma once

#include <memory>
#include <vector>

#include "mirel/mat/float/float.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::linear {

class Model final : public StandardModel {
 public:
  nn::Module Module;
  // out x in.
  ParamPtr W;
  // out x 1.
  ParamPtr B;

  // One affine node (W·x + B) per input, in order.
  std::vector<mat::TensorPtr> Forward(const std::vector<mat::TensorPtr>& xs) const override;
  // The same for many inputs held as the rows of one n x in matrix: one node whose value is the
  // n x out matrix of outputs, row i being W·(row i) + B. Every weight is read once per call
  // instead of once per input.
  mat::TensorPtr ForwardRows(const mat::TensorPtr& x) const override;
  common::Result<int> RowWidth(int in) const override;
  // Sets the requires-grad flag of B; returns the layer.
  Model& WithBiasGrad(bool flag);

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("W", W);
    a("B", B);
  }
  // A layer read from a model file holds W and a B of W's rows by one column: what Forward needs.
  common::Status Validate() const;
};

// A layer from `in` to `out` values with zero weights of element type T.
template <mat::float_::Width T>
std::shared_ptr<Model> New(int in, int out);

}  // namespace mirel::nn::linear
