// The arithmetic, product, shape, reduction and normalising operators. Each is a record of its
// operand tensors (public fields, in the order `Operands` lists them) implementing
// AutoGradFunction. Values of operands are read through `Value`, which waits for an operator node
// until it is ready. A scalar operand is any tensor whose `Item` gives one value; it is read as a
// 64-bit float each time it is used.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "mirel/mat/gradfn/function.h"
#include "mirel/mat/matrix.h"

namespace mirel::mat::gradfn {

// Element-wise sum of two same-shaped operands.
class Add : public AutoGradFunction {
 public:
  Add(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Every value of x1 plus the scalar x2.
class AddScalar : public AutoGradFunction {
 public:
  AddScalar(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Every value of x1 minus the scalar x2.
class SubScalar : public AutoGradFunction {
 public:
  SubScalar(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Every value of x1 times the scalar x2.
class ProdScalar : public AutoGradFunction {
 public:
  ProdScalar(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Every value of x1 divided by the scalar x2, computed as a product with its reciprocal.
class DivScalar : public AutoGradFunction {
 public:
  DivScalar(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Element-wise product.
class Prod : public AutoGradFunction {
 public:
  Prod(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// The element-wise product of x with itself: a Prod whose two operands are the same tensor.
class Square : public Prod {
 public:
  explicit Square(const TensorPtr& x) : Prod(x, x) {}
};

// Element-wise maximum.
class Max : public AutoGradFunction {
 public:
  Max(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Matrix product x1 x2.
class Mul : public AutoGradFunction {
 public:
  Mul(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// Transpose of x1 times the column x2.
class MulT : public AutoGradFunction {
 public:
  MulT(TensorPtr x1, TensorPtr x2) : x1(std::move(x1)), x2(std::move(x2)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x1, x2}; }

  TensorPtr x1;
  TensorPtr x2;
};

// The affine transformation w1 x1 + b + w x + ... over further (w, x) pairs. Made by NewAffine.
class Affine : public AutoGradFunction {
 public:
  Affine(TensorPtr b, TensorPtr w1, TensorPtr x1, std::vector<TensorPtr> wxPairs)
      : b(std::move(b)), w1(std::move(w1)), x1(std::move(x1)), wxPairs(std::move(wxPairs)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override;

  TensorPtr b;
  TensorPtr w1;
  TensorPtr x1;
  // Flat list w, x, w, x, ...
  std::vector<TensorPtr> wxPairs;
};

// One value of x, as a 1 x 1 matrix.
class At : public AutoGradFunction {
 public:
  At(TensorPtr x, Indices indices) : x(std::move(x)), indices(indices) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  Indices indices;
};

// x with the vectors vs appended as rows.
class AppendRows : public AutoGradFunction {
 public:
  AppendRows(TensorPtr x, std::vector<TensorPtr> vs) : x(std::move(x)), vs(std::move(vs)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override;

  TensorPtr x;
  std::vector<TensorPtr> vs;
};

// One column of all the operands' values, in order.
class Concat : public AutoGradFunction {
 public:
  explicit Concat(std::vector<TensorPtr> xs) : xs(std::move(xs)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return xs; }

  std::vector<TensorPtr> xs;
  // The total number of values, set by Forward.
  int ySize = 0;
};

// One row per operand.
class Stack : public AutoGradFunction {
 public:
  explicit Stack(std::vector<TensorPtr> xs) : xs(std::move(xs)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return xs; }

  std::vector<TensorPtr> xs;
};

// A copy of x's value.
class Copy : public AutoGradFunction {
 public:
  explicit Copy(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// Natural logarithm of every value.
class Log : public AutoGradFunction {
 public:
  explicit Log(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// Square root of every value.
class Sqrt : public AutoGradFunction {
 public:
  explicit Sqrt(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// The mean of all values, as a 1 x 1 matrix.
class ReduceMean : public AutoGradFunction {
 public:
  explicit ReduceMean(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// Softmax of a vector; the output is kept in y for the gradient rule.
class Softmax : public AutoGradFunction {
 public:
  explicit Softmax(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  MatrixPtr y;
};

// Sparsemax: the projection of the values onto the probability simplex; the output is kept in y.
class SparseMax : public AutoGradFunction {
 public:
  explicit SparseMax(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  MatrixPtr y;
};

// The threshold tau of sparsemax for the values of z (shifted so that their largest is 0):
// sorted descending, k = the last 1-based position i with 1 + i * z_(i) > (sum of the first i),
// S = the sum of the values at the qualifying positions, tau = (S - 1) / k.
double SparseMaxThreshold(const Matrix& z);

// Constructors: each stores its arguments (NewSquare stores x as both operands of its Prod).
std::shared_ptr<Add> NewAdd(TensorPtr x1, TensorPtr x2);
std::shared_ptr<AddScalar> NewAddScalar(TensorPtr x1, TensorPtr x2);
std::shared_ptr<SubScalar> NewSubScalar(TensorPtr x1, TensorPtr x2);
std::shared_ptr<ProdScalar> NewProdScalar(TensorPtr x1, TensorPtr x2);
std::shared_ptr<DivScalar> NewDivScalar(TensorPtr x1, TensorPtr x2);
std::shared_ptr<Prod> NewProd(TensorPtr x1, TensorPtr x2);
std::shared_ptr<Square> NewSquare(TensorPtr x);
std::shared_ptr<Max> NewMax(TensorPtr x1, TensorPtr x2);
std::shared_ptr<Mul> NewMul(TensorPtr x1, TensorPtr x2);
std::shared_ptr<MulT> NewMulT(TensorPtr x1, TensorPtr x2);
// Stops the program when `pairs` has an odd number of entries; drops every pair whose x is absent.
std::shared_ptr<Affine> NewAffine(TensorPtr b, TensorPtr w1, TensorPtr x1,
                                  const std::vector<TensorPtr>& pairs = {});
std::shared_ptr<At> NewAt(TensorPtr x, Indices indices);
std::shared_ptr<AppendRows> NewAppendRows(TensorPtr x, std::vector<TensorPtr> vs);
std::shared_ptr<Concat> NewConcat(std::vector<TensorPtr> xs);
std::shared_ptr<Stack> NewStack(std::vector<TensorPtr> xs);
std::shared_ptr<Copy> NewCopy(TensorPtr x);
std::shared_ptr<Log> NewLog(TensorPtr x);
std::shared_ptr<Sqrt> NewSqrt(TensorPtr x);
std::shared_ptr<ReduceMean> NewReduceMean(TensorPtr x);
std::shared_ptr<Softmax> NewSoftmax(TensorPtr x);
std::shared_ptr<SparseMax> NewSparseMax(TensorPtr x);

}  // namespace mirel::mat::gradfn
