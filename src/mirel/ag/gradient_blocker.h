// A tensor that shows the values of the tensor it wraps but hides its gradient.
#pragma once

#include <memory>
#include <span>

#include "mirel/mat/matrix.h"

namespace mirel::ag {

class GradientBlocker final : public mat::Tensor {
 public:
  GradientBlocker() = default;
  explicit GradientBlocker(mat::TensorPtr t) : tensor(std::move(t)) {}

  // Passed straight to the wrapped tensor.
  mat::TensorPtr At(mat::Indices indices) const override { return tensor->At(indices); }
  mat::float_::Slice Data() const override { return tensor->Data(); }
  int Dims() const override { return tensor->Dims(); }
  mat::float_::Float Item() const override { return tensor->Item(); }
  void SetAt(const mat::Tensor& value, mat::Indices indices) override {
    tensor->SetAt(value, indices);
  }
  std::span<const int> Shape() const override { return tensor->Shape(); }
  int Size() const override { return tensor->Size(); }
  mat::TensorPtr Value() const override { return tensor->Value(); }

  // The gradient is hidden.
  mat::TensorPtr Grad() const override { return nullptr; }
  bool HasGrad() const override { return false; }
  bool RequiresGrad() const override { return false; }
  void AccGrad(const mat::Tensor&) override {}
  void ZeroGrad() override {}

  // The wrapped tensor.
  mat::TensorPtr tensor;
};

}  // namespace mirel::ag
