// Trainable matrices (`Param`) and constant tensors (`Buffer`) of a model.
#pragma once

#include <any>
#include <memory>
#include <span>

#include "common/error.h"
#include "mirel/mat/matrix.h"

namespace mirel::nn {

class Param;
class Buffer;
using ParamPtr = std::shared_ptr<Param>;
using BufferPtr = std::shared_ptr<Buffer>;

// A trainable matrix of a model. Every Tensor operation is that of the held matrix, so a Param is
// usable wherever a Tensor is; the matrix operations are reached through `Matrix`.
class Param final : public mat::Tensor {
 public:
  // An empty param (filled by the model-file reader). Use NewParam otherwise.
  Param() = default;

  // The value.
  mat::MatrixPtr Matrix;
  // Reserved for per-parameter state; nothing sets it.
  std::any State;

  // Sets the requires-grad flag of the held matrix; returns this param.
  ParamPtr WithGrad(bool flag);
  // Puts `m` in place of the value, without copying, and clears State.
  void ReplaceValue(mat::MatrixPtr m);

  void AccGrad(const mat::Tensor& gradient) override { Matrix->AccGrad(gradient); }
  mat::TensorPtr At(mat::Indices indices) const override { return Matrix->At(indices); }
  mat::float_::Slice Data() const override { return Matrix->Data(); }
  int Dims() const override { return Matrix->Dims(); }
  mat::TensorPtr Grad() const override { return Matrix->Grad(); }
  bool HasGrad() const override { return Matrix->HasGrad(); }
  mat::float_::Float Item() const override { return Matrix->Item(); }
  bool RequiresGrad() const override { return Matrix->RequiresGrad(); }
  void SetAt(const mat::Tensor& value, mat::Indices indices) override { Matrix->SetAt(value, indices); }
  std::span<const int> Shape() const override { return Matrix->Shape(); }
  int Size() const override { return Matrix->Size(); }
  mat::TensorPtr Value() const override { return Matrix->Value(); }
  void ZeroGrad() override { Matrix->ZeroGrad(); }

  template <class A>
  void Fields(A& a) {
    a("Matrix", Matrix);
    a("State", State);
  }
  // A param read from a file must hold a matrix.
  common::Status Validate() const;
};

// A Param holding a copy of `m` with the copy's requires-grad flag on; a null matrix stops the
// program with "nn: cannot create a new param with a nil value".
ParamPtr NewParam(const mat::MatrixPtr& m);

// A constant tensor of a model: every Tensor operation is that of `Tensor`, which Buf fills with a
// gradient blocker, so a buffer never requires or takes a gradient.
class Buffer final : public mat::Tensor {
 public:
  Buffer() = default;

  mat::TensorPtr Tensor;

  void AccGrad(const mat::Tensor& gradient) override { Tensor->AccGrad(gradient); }
  mat::TensorPtr At(mat::Indices indices) const override { return Tensor->At(indices); }
  mat::float_::Slice Data() const override { return Tensor->Data(); }
  int Dims() const override { return Tensor->Dims(); }
  mat::TensorPtr Grad() const override { return Tensor->Grad(); }
  bool HasGrad() const override { return Tensor->HasGrad(); }
  mat::float_::Float Item() const override { return Tensor->Item(); }
  bool RequiresGrad() const override { return Tensor->RequiresGrad(); }
  void SetAt(const mat::Tensor& value, mat::Indices indices) override { Tensor->SetAt(value, indices); }
  std::span<const int> Shape() const override { return Tensor->Shape(); }
  int Size() const override { return Tensor->Size(); }
  mat::TensorPtr Value() const override { return Tensor->Value(); }
  void ZeroGrad() override { Tensor->ZeroGrad(); }

  template <class A>
  void Fields(A& a) {
    a("Tensor", Tensor);
  }
  // A buffer read from a file must hold a tensor.
  common::Status Validate() const;
};

// A Buffer around a gradient blocker around `t` (no copy).
BufferPtr Buf(const mat::TensorPtr& t);

}  // namespace mirel::nn
