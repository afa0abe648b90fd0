// Operators over matrices that hold one item per row (for example the hidden states of a sentence,
// one row per token): affine map, softmax and layer normalization of every row at once, the
// transpose, side-by-side concatenation, and the view of one row. The per-row operators give, for
// one row, the values their vector counterparts give for that row as a column.
#pragma once

#include <memory>
#include <vector>

#include "mirel/mat/gradfn/function.h"
#include "mirel/mat/matrix.h"

namespace mirel::mat::gradfn {

// y = x wᵀ + b with b added to every row: x is n x k (one input per row), w is m x k, b is m x 1 or
// absent; y is n x m.
class RowAffine : public AutoGradFunction {
 public:
  RowAffine(TensorPtr b, TensorPtr w, TensorPtr x)
      : b(std::move(b)), w(std::move(w)), x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {b, w, x}; }

  TensorPtr b;  // may be null
  TensorPtr w;
  TensorPtr x;
  // When set, a large product is computed in up to `parts` column blocks through `run`.
  int parts = 1;
  PartsRunner run;
};

// The transpose of x, as a new matrix.
class Transpose : public AutoGradFunction {
 public:
  explicit Transpose(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// The softmax of every row of x; the output is kept in y for the gradient rule.
class RowSoftmax : public AutoGradFunction {
 public:
  explicit RowSoftmax(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  MatrixPtr y;
};

// Layer normalization of every row of x (n x d): (x - mean) / sqrt(variance + eps) ⊙ w + b, with
// the mean and the (biased) variance of the row, w and b columns of d values, eps a scalar (it
// receives no gradient).
class RowLayerNorm : public AutoGradFunction {
 public:
  RowLayerNorm(TensorPtr x, TensorPtr w, TensorPtr b, TensorPtr eps)
      : x(std::move(x)), w(std::move(w)), b(std::move(b)), eps(std::move(eps)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, w, b, eps}; }

  TensorPtr x;
  TensorPtr w;
  TensorPtr b;
  TensorPtr eps;
};

// The operands (all with the same number of rows) side by side, in list order.
class ConcatCols : public AutoGradFunction {
 public:
  explicit ConcatCols(std::vector<TensorPtr> xs) : xs(std::move(xs)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return xs; }

  std::vector<TensorPtr> xs;
};

// Row i of x as a column (a copy).
class RowView : public AutoGradFunction {
 public:
  RowView(TensorPtr x, int i) : x(std::move(x)), i(i) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  int i;
};

std::shared_ptr<RowAffine> NewRowAffine(TensorPtr b, TensorPtr w, TensorPtr x);
std::shared_ptr<Transpose> NewTranspose(TensorPtr x);
std::shared_ptr<RowSoftmax> NewRowSoftmax(TensorPtr x);
std::shared_ptr<RowLayerNorm> NewRowLayerNorm(TensorPtr x, TensorPtr w, TensorPtr b,
                                              TensorPtr eps);
std::shared_ptr<ConcatCols> NewConcatCols(std::vector<TensorPtr> xs);
std::shared_ptr<RowView> NewRowView(TensorPtr x, int i);

}  // namespace mirel::mat::gradfn
