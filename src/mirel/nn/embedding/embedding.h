// A table of embedding rows, the row tensors it hands out, and `Shared`, a reference to a table
// owned elsewhere in the same model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "common/error.h"
#include "mirel/mat/float/float.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::embedding {

class Embedding;

// The error of a row index outside the table: "nn: invalid index".
const common::Error& ErrInvalidIndex();

// A table of Size rows, each a Dim x 1 column Param. Always owned by a std::shared_ptr (rows refer
// back to their table).
class Model final : public nn::Model, public std::enable_shared_from_this<Model> {
 public:
  nn::Module Module;
  int Size = 0;
  int Dim = 0;
  // Entry i is row i.
  std::vector<ParamPtr> Weights;

  // The row tensor of row i, or ErrInvalidIndex when i < 0 or i >= Size.
  common::Result<std::shared_ptr<embedding::Embedding>> Embedding(int i);
  // The row tensors of the ids in order; every id is checked first, and a bad one gives
  // ErrInvalidIndex and no rows.
  common::Result<std::vector<mat::TensorPtr>> Encode(std::span<const int> ids);
  // As Encode; a bad id ends the program through the plain logger with "nn: invalid index".
  std::vector<mat::TensorPtr> MustEncode(std::span<const int> ids);

  // The number of rows that hold a gradient.
  int CountEmbedWithGrad();
  // Clears the gradient of every row that holds one.
  void ZeroGrad();
  // Calls fn with the Param of each row that holds a gradient (no fixed order, no lock taken).
  void TraverseParams(const std::function<void(const ParamPtr&)>& fn);

  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Size", Size);
    a("Dim", Dim);
    a("Weights", Weights);
  }
  // A table read from a model file holds Size rows, each a Dim x 1 matrix, all of one element
  // width.
  common::Status Validate() const;

 private:
  friend class embedding::Embedding;
  bool CheckInput(std::span<const int> ids) const;

  std::mutex mu_;  // guards embed_grad_idx_
  std::set<int> embed_grad_idx_;
};

// One row of a table as a tensor: every Tensor operation is that of the row's Param, except that
// AccGrad and ZeroGrad also keep the table's set of rows with a gradient.
class Embedding final : public mat::Tensor {
 public:
  Embedding(ParamPtr param, std::shared_ptr<Model> table, int idx)
      : Param(std::move(param)), table_(std::move(table)), idx_(idx) {}

  // The row's own Param.
  ParamPtr Param;

  void AccGrad(const mat::Tensor& gradient) override;
  void ZeroGrad() override;
  mat::TensorPtr At(mat::Indices indices) const override { return Param->At(indices); }
  mat::float_::Slice Data() const override { return Param->Data(); }
  int Dims() const override { return Param->Dims(); }
  mat::TensorPtr Grad() const override { return Param->Grad(); }
  bool HasGrad() const override { return Param->HasGrad(); }
  mat::float_::Float Item() const override { return Param->Item(); }
  bool RequiresGrad() const override { return Param->RequiresGrad(); }
  void SetAt(const mat::Tensor& value, mat::Indices indices) override { Param->SetAt(value, indices); }
  std::span<const int> Shape() const override { return Param->Shape(); }
  int Size() const override { return Param->Size(); }
  mat::TensorPtr Value() const override { return Param->Value(); }

  int index() const { return idx_; }

 private:
  std::shared_ptr<Model> table_;
  int idx_;
};

// A reference to a table owned by another member of the same model. Its binary form is empty, so
// after reading it refers to no table until the loader binds it (assigns `Model`).
class Shared final : public nn::Model {
 public:
  Shared() = default;
  explicit Shared(std::shared_ptr<embedding::Model> m) : Model(std::move(m)) {}

  std::shared_ptr<embedding::Model> Model;

  common::Result<std::shared_ptr<embedding::Embedding>> Embedding(int i) const { return Model->Embedding(i); }
  common::Result<std::vector<mat::TensorPtr>> Encode(std::span<const int> ids) const { return Model->Encode(ids); }
  std::vector<mat::TensorPtr> MustEncode(std::span<const int> ids) const { return Model->MustEncode(ids); }
  int CountEmbedWithGrad() const { return Model->CountEmbedWithGrad(); }
  void ZeroGrad() const { Model->ZeroGrad(); }
  void TraverseParams(const std::function<void(const ParamPtr&)>& fn) const { Model->TraverseParams(fn); }

  // No bytes.
  common::Result<std::vector<std::uint8_t>> MarshalBinary() const { return std::vector<std::uint8_t>{}; }
  // Accepts only empty data; otherwise "Shared.UnmarshalBinary: empty data expected, actual data
  // len <number of bytes>".
  common::Status UnmarshalBinary(std::span<const std::uint8_t> data);
};

// A table of `size` rows of `dim` zeros of element type T.
template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, int dim);

}  // namespace mirel::nn::embedding
