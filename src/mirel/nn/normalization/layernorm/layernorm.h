// Layer normalization: y_i = (x_i − μ) / sqrt(σ² + ε) · W_i + B_i, with μ and σ² the mean and the
// biased variance of the input vector x.
#pragma once

#include <memory>
#include <vector>

#include "mirel/mat/float/float.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::normalization::layernorm {

class Model final : public StandardModel {
 public:
  nn::Module Module;
  // Scale, size x 1.
  ParamPtr W;
  // Shift, size x 1.
  ParamPtr B;
  // The epsilon, a 1 x 1 constant.
  BufferPtr Eps;

  // One normalized vector per input vector; an empty list gives an empty result.
  std::vector<mat::TensorPtr> Forward(const std::vector<mat::TensorPtr>& xs) const override;
  // The same for the rows of one n x size matrix, as one node: row i of the result is the
  // normalized row i.
  mat::TensorPtr ForwardRows(const mat::TensorPtr& x) const override;
  common::Result<int> RowWidth(int in) const override;

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("W", W);
    a("B", B);
    a("Eps", Eps);
  }
  // A layer read from a model file holds a column W, a B of the same shape and a one-value Eps:
  // what Forward needs.
  common::Status Validate() const;
};

// A layer of `size` values with zero W and B and the given epsilon, of element type T.
template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, double eps);

}  // namespace mirel::nn::normalization::layernorm
