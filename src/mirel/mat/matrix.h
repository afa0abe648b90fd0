// The abstract values of the engine: `Tensor`, and `Matrix` with all matrix operations. Matrices
// are reference values: they live in std::shared_ptr handles (`MatrixPtr`, `TensorPtr`), and an
// in-place operation returns the receiver's own handle. Every object of a class derived from
// Tensor must be owned by a std::shared_ptr (made with std::make_shared), since operations such as
// `Value` and the in-place forms hand out the receiver's handle.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/mat/float/float.h"

namespace mirel::mat {

class Tensor;
class Matrix;
using TensorPtr = std::shared_ptr<Tensor>;
using MatrixPtr = std::shared_ptr<Matrix>;

// A short list of integers passed by value without allocating: the indices of an element access
// (`At({r, c})`, `ScalarAt({i})`) and the dimensions of a shape (`WithShape(2, 3)`,
// `Reshape({r, c})`). It keeps the count and the first two entries; operations that accept one or
// two entries reject other counts with their own message.
class Ints {
 public:
  Ints() = default;
  Ints(std::initializer_list<int> values)
      : Ints(std::span<const int>(values.begin(), values.size())) {}
  Ints(std::span<const int> values) : n_(values.size()) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < values.size() && i < 2; ++i) v_[i] = values[i];
  }
  Ints(const std::vector<int>& values) : Ints(std::span<const int>(values)) {}  // NOLINT

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Entry i, for i < min(size(), 2).
  int operator[](std::size_t i) const { return v_[i]; }

 private:
  std::size_t n_ = 0;
  int v_[2] = {0, 0};
};

using Indices = Ints;

// Construction options, filled by option functions applied in the order given.
struct Options {
  // Copied into the new matrix's requires-grad flag.
  bool RequiresGrad = false;
  // The requested shape: one entry n (n rows, one column) or two (rows, columns).
  std::optional<std::vector<int>> Shape;
  // The backing values.
  std::optional<float_::Slice> Slice;
};

// A function that edits Options.
using OptionsFunc = std::function<void(Options&)>;

// Sets Shape to the given dimensions; no dimensions leave Shape unset.
OptionsFunc WithShape(std::vector<int> dims);
template <typename... I>
OptionsFunc WithShape(I... dims) {
  return WithShape(std::vector<int>{static_cast<int>(dims)...});
}

// Sets Slice to the given values without copying them.
OptionsFunc WithBacking(float_::List<float> values);
OptionsFunc WithBacking(float_::List<double> values);
inline OptionsFunc WithBacking(std::vector<float>&& values) {
  return WithBacking(float_::List<float>(std::move(values)));
}
inline OptionsFunc WithBacking(std::vector<double>&& values) {
  return WithBacking(float_::List<double>(std::move(values)));
}

// Callbacks of the Apply family: row, column and value (widened to 64 bits) in, a 64-bit value out
// (narrowed to the element width when stored).
// Runs part(0) ... part(parts - 1), possibly at the same time on several threads, and returns
// when all have ended (a long computation shared out in independent parts).
using PartsRunner = std::function<void(int parts, const std::function<void(int)>& part)>;

using ApplyFunc = std::function<double(int r, int c, double v)>;
using ApplyAlphaFunc =
    std::function<double(int r, int c, double v, const std::vector<double>& alpha)>;
using DoNonZeroFunc = std::function<void(int r, int c, double v)>;
using DoVecNonZeroFunc = std::function<void(int i, double v)>;

// The abstract value of the engine. Implemented by the dense matrix and by operator nodes,
// parameters and buffers of the neural-network layers.
class Tensor : public std::enable_shared_from_this<Tensor> {
 public:
  virtual ~Tensor() = default;

  // Adds the gradient into the gradient slot.
  virtual void AccGrad(const Tensor& gradient) = 0;
  // The value at the indices as a new 1 x 1 matrix.
  virtual TensorPtr At(Indices indices) const = 0;
  // The values, not copied.
  virtual float_::Slice Data() const = 0;
  // The number of dimensions (2 for a matrix).
  virtual int Dims() const = 0;
  // The gradient slot (null when empty).
  virtual TensorPtr Grad() const = 0;
  // Whether the gradient slot holds a gradient.
  virtual bool HasGrad() const = 0;
  // The single value of a 1 x 1 tensor.
  virtual float_::Float Item() const = 0;
  // The requires-grad flag.
  virtual bool RequiresGrad() const = 0;
  // Writes Item() of the value at the indices.
  virtual void SetAt(const Tensor& value, Indices indices) = 0;
  // The shape (rows, columns), not copied: valid while the tensor lives, not to be changed.
  virtual std::span<const int> Shape() const = 0;
  // The number of values.
  virtual int Size() const = 0;
  // The value itself (for a matrix, the matrix).
  virtual TensorPtr Value() const = 0;
  // Empties the gradient slot.
  virtual void ZeroGrad() = 0;
};

// Tensor plus the matrix operations. Scalars arrive as 64-bit floats and are converted to the
// receiver's width; a Matrix operand of the other width is converted before use. Operations that
// do not end in InPlace return a new matrix of the receiver's width; the InPlace ones change the
// receiver and return it. Broken invariants (shape mismatches, bad indices) stop the program.
class Matrix : public Tensor {
 public:
  // --- Arithmetic, reductions, products, callbacks.
  virtual MatrixPtr Abs() const = 0;
  virtual MatrixPtr Add(const Matrix& other) const = 0;
  virtual MatrixPtr AddInPlace(const Matrix& other) = 0;
  virtual MatrixPtr AddScalar(double s) const = 0;
  virtual MatrixPtr AddScalarInPlace(double s) = 0;
  virtual MatrixPtr Apply(const ApplyFunc& fn) const = 0;
  virtual MatrixPtr ApplyInPlace(const ApplyFunc& fn, const Matrix& a) = 0;
  virtual MatrixPtr ApplyWithAlpha(const ApplyAlphaFunc& fn,
                                   const std::vector<double>& alpha) const = 0;
  virtual MatrixPtr ApplyWithAlphaInPlace(const ApplyAlphaFunc& fn, const Matrix& a,
                                          const std::vector<double>& alpha) = 0;
  // Index of the first largest value of a vector.
  virtual int ArgMax() const = 0;
  virtual MatrixPtr ClipInPlace(double min, double max) = 0;
  // Cumulative sums of a vector, as a column.
  virtual MatrixPtr CumSum() const = 0;
  virtual MatrixPtr Div(const Matrix& other) const = 0;
  virtual MatrixPtr DivInPlace(const Matrix& other) = 0;
  virtual void DoNonZero(const DoNonZeroFunc& fn) const = 0;
  virtual void DoVecNonZero(const DoVecNonZeroFunc& fn) const = 0;
  // Dot product of two same-shaped matrices as a 1 x 1 matrix.
  virtual MatrixPtr DotUnitary(const Matrix& other) const = 0;
  virtual MatrixPtr Exp() const = 0;
  virtual MatrixPtr Log() const = 0;
  virtual MatrixPtr Max() const = 0;
  virtual MatrixPtr Maximum(const Matrix& other) const = 0;
  virtual MatrixPtr Min() const = 0;
  virtual MatrixPtr Minimum(const Matrix& other) const = 0;
  // Matrix product receiver (m x k) by other (k x p).
  virtual MatrixPtr Mul(const Matrix& other) const = 0;
  // Receiver transposed (n x m) by a column other (m x 1).
  virtual MatrixPtr MulT(const Matrix& other) const = 0;
  virtual MatrixPtr Norm(double pow) const = 0;
  virtual MatrixPtr Normalize2() const = 0;
  virtual MatrixPtr Pow(double power) const = 0;
  virtual MatrixPtr Prod(const Matrix& other) const = 0;
  virtual MatrixPtr ProdInPlace(const Matrix& other) = 0;
  virtual MatrixPtr ProdMatrixScalarInPlace(const Matrix& m, double s) = 0;
  virtual MatrixPtr ProdScalar(double s) const = 0;
  virtual MatrixPtr ProdScalarInPlace(double s) = 0;
  virtual MatrixPtr Sigmoid() const = 0;
  // Softmax of a vector, as a column.
  virtual MatrixPtr Softmax() const = 0;
  virtual MatrixPtr Sqrt() const = 0;
  virtual MatrixPtr Sub(const Matrix& other) const = 0;
  virtual MatrixPtr SubInPlace(const Matrix& other) = 0;
  virtual MatrixPtr SubScalar(double s) const = 0;
  virtual MatrixPtr SubScalarInPlace(double s) = 0;
  virtual MatrixPtr Sum() const = 0;

  // --- Construction, copies and shape operations.
  virtual MatrixPtr AppendRows(const std::vector<MatrixPtr>& vectors) const = 0;
  virtual MatrixPtr Augment() const = 0;
  virtual MatrixPtr Clone() const = 0;
  virtual void Copy(const Matrix& other) = 0;
  virtual MatrixPtr ExtractColumn(int j) const = 0;
  virtual MatrixPtr ExtractRow(int i) const = 0;
  virtual MatrixPtr Flatten() const = 0;
  virtual MatrixPtr FlattenInPlace() = 0;
  virtual MatrixPtr NewConcatV(const std::vector<MatrixPtr>& vectors) const = 0;
  virtual MatrixPtr NewMatrix(const std::vector<OptionsFunc>& opts) const = 0;
  virtual MatrixPtr NewScalar(double v, const std::vector<OptionsFunc>& opts = {}) const = 0;
  virtual MatrixPtr NewStack(const std::vector<MatrixPtr>& vectors) const = 0;
  virtual MatrixPtr OnesLike() const = 0;
  virtual MatrixPtr PadColumns(int n) const = 0;
  virtual MatrixPtr PadRows(int n) const = 0;
  virtual MatrixPtr Range(int start, int end) const = 0;
  virtual MatrixPtr Reshape(Ints dims) const = 0;
  virtual MatrixPtr ReshapeInPlace(Ints dims) = 0;
  virtual MatrixPtr ResizeVector(int n) const = 0;
  virtual float_::Float ScalarAt(Indices indices) const = 0;
  virtual void SetData(const float_::Slice& values) = 0;
  virtual void SetRequiresGrad(bool value) = 0;
  virtual void SetScalar(float_::Float value, Indices indices) = 0;
  virtual MatrixPtr Slice(int fromRow, int fromCol, int toRow, int toCol) const = 0;
  virtual std::vector<MatrixPtr> SplitV(const std::vector<int>& sizes) const = 0;
  // One-line text form.
  virtual std::string String() const = 0;
  virtual MatrixPtr SwapInPlace(int r1, int r2) = 0;
  virtual MatrixPtr T() const = 0;
  virtual MatrixPtr TransposeInPlace() = 0;
  virtual void Zeros() = 0;
  virtual MatrixPtr ZerosLike() const = 0;

  // --- Convenience (not virtual): rows and columns of the shape.
  int Rows() const { return Shape()[0]; }
  int Cols() const { return Shape()[1]; }
};

// True when the two tensors' shapes have the same length and equal entries.
bool SameDims(const Tensor& a, const Tensor& b);
// True when the first dimension is 1, or else the second is 1.
bool IsVector(const Tensor& m);
// True when Size() is 1.
bool IsScalar(const Tensor& m);

}  // namespace mirel::mat
