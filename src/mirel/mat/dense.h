// The dense matrix of 32-bit or 64-bit floats, its constructors and helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "mirel/mat/float/float.h"
#include "mirel/mat/matrix.h"

namespace mirel::mat {

using float_::Width;

template <Width E>
class Dense;
template <Width E>
using DensePtr = std::shared_ptr<Dense<E>>;

// What a formatting request asks of `Dense::Format`: the verb, the '#' and '+' flags, and the
// optional width and precision (the parts of a printf-style directive such as "%+8.3f").
struct FormatSpec {
  char verb = 'v';
  bool sharp = false;
  bool plus = false;
  std::optional<int> width;
  std::optional<int> precision;
};

// The one concrete matrix: values of width E in row-major order, a shape of rows and columns owned
// by this matrix alone, an optional gradient behind its own read-write lock, and the requires-grad
// flag. Always owned by a std::shared_ptr (use NewDense and the other constructors).
//
// The value list may be shared: a matrix made with WithBacking over a list of its own width uses
// that list itself, and a matrix read from its binary form may view the decoded bytes.
template <Width E>
class Dense final : public Matrix {
 public:
  using value_type = E;

  // An empty 0 x 0 matrix (the fresh matrix that the model-file reader fills with
  // UnmarshalBinary).
  Dense() = default;
  // Wraps a value list and a shape; rows * cols must equal the number of values, else the program
  // ends ("mat: incompatible size, expected <rows * cols>, actual <number of values>").
  Dense(float_::List<E> data, int rows, int cols);

  // --- Tensor
  void AccGrad(const Tensor& gradient) override;
  TensorPtr At(Indices indices) const override;
  float_::Slice Data() const override { return float_::Slice(data_); }
  int Dims() const override { return 2; }
  TensorPtr Grad() const override;
  bool HasGrad() const override;
  float_::Float Item() const override;
  bool RequiresGrad() const override { return requires_grad_; }
  void SetAt(const Tensor& value, Indices indices) override;
  std::span<const int> Shape() const override { return shape_; }
  int Size() const override { return static_cast<int>(data_.size()); }
  TensorPtr Value() const override;
  void ZeroGrad() override;

  // --- Matrix: arithmetic, reductions, products, callbacks.
  MatrixPtr Abs() const override;
  MatrixPtr Add(const Matrix& other) const override;
  MatrixPtr AddInPlace(const Matrix& other) override;
  MatrixPtr AddScalar(double s) const override;
  MatrixPtr AddScalarInPlace(double s) override;
  MatrixPtr Apply(const ApplyFunc& fn) const override;
  MatrixPtr ApplyInPlace(const ApplyFunc& fn, const Matrix& a) override;
  MatrixPtr ApplyWithAlpha(const ApplyAlphaFunc& fn,
                           const std::vector<double>& alpha) const override;
  MatrixPtr ApplyWithAlphaInPlace(const ApplyAlphaFunc& fn, const Matrix& a,
                                  const std::vector<double>& alpha) override;
  int ArgMax() const override;
  MatrixPtr ClipInPlace(double min, double max) override;
  MatrixPtr CumSum() const override;
  MatrixPtr Div(const Matrix& other) const override;
  MatrixPtr DivInPlace(const Matrix& other) override;
  void DoNonZero(const DoNonZeroFunc& fn) const override;
  void DoVecNonZero(const DoVecNonZeroFunc& fn) const override;
  MatrixPtr DotUnitary(const Matrix& other) const override;
  MatrixPtr Exp() const override;
  MatrixPtr Log() const override;
  MatrixPtr Max() const override;
  MatrixPtr Maximum(const Matrix& other) const override;
  MatrixPtr Min() const override;
  MatrixPtr Minimum(const Matrix& other) const override;
  MatrixPtr Mul(const Matrix& other) const override;
  MatrixPtr MulT(const Matrix& other) const override;
  MatrixPtr Norm(double pow) const override;
  MatrixPtr Normalize2() const override;
  MatrixPtr Pow(double power) const override;
  MatrixPtr Prod(const Matrix& other) const override;
  MatrixPtr ProdInPlace(const Matrix& other) override;
  MatrixPtr ProdMatrixScalarInPlace(const Matrix& m, double s) override;
  MatrixPtr ProdScalar(double s) const override;
  MatrixPtr ProdScalarInPlace(double s) override;
  MatrixPtr Sigmoid() const override;
  MatrixPtr Softmax() const override;
  MatrixPtr Sqrt() const override;
  MatrixPtr Sub(const Matrix& other) const override;
  MatrixPtr SubInPlace(const Matrix& other) override;
  MatrixPtr SubScalar(double s) const override;
  MatrixPtr SubScalarInPlace(double s) override;
  MatrixPtr Sum() const override;

  // --- Matrix: construction, copies and shape operations.
  MatrixPtr AppendRows(const std::vector<MatrixPtr>& vectors) const override;
  MatrixPtr Augment() const override;
  MatrixPtr Clone() const override;
  void Copy(const Matrix& other) override;
  MatrixPtr ExtractColumn(int j) const override;
  MatrixPtr ExtractRow(int i) const override;
  MatrixPtr Flatten() const override;
  MatrixPtr FlattenInPlace() override;
  MatrixPtr NewConcatV(const std::vector<MatrixPtr>& vectors) const override;
  MatrixPtr NewMatrix(const std::vector<OptionsFunc>& opts) const override;
  MatrixPtr NewScalar(double v, const std::vector<OptionsFunc>& opts = {}) const override;
  MatrixPtr NewStack(const std::vector<MatrixPtr>& vectors) const override;
  MatrixPtr OnesLike() const override;
  MatrixPtr PadColumns(int n) const override;
  MatrixPtr PadRows(int n) const override;
  MatrixPtr Range(int start, int end) const override;
  MatrixPtr Reshape(Ints dims) const override;
  MatrixPtr ReshapeInPlace(Ints dims) override;
  MatrixPtr ResizeVector(int n) const override;
  float_::Float ScalarAt(Indices indices) const override;
  void SetData(const float_::Slice& values) override;
  void SetRequiresGrad(bool value) override { requires_grad_ = value; }
  void SetScalar(float_::Float value, Indices indices) override;
  MatrixPtr Slice(int fromRow, int fromCol, int toRow, int toCol) const override;
  std::vector<MatrixPtr> SplitV(const std::vector<int>& sizes) const override;
  std::string String() const override;
  MatrixPtr SwapInPlace(int r1, int r2) override;
  MatrixPtr T() const override;
  MatrixPtr TransposeInPlace() override;
  void Zeros() override;
  MatrixPtr ZerosLike() const override;

  // --- Binary and text forms.
  // The binary form (one FlatBuffers table). Fails only when the form would exceed the 2 GiB
  // limit of the format.
  common::Result<std::vector<std::uint8_t>> MarshalBinary() const;
  // Sets the requires-grad flag, the shape and the values from a binary form, copying the values.
  // Malformed bytes, an element type of the other width, or a shape that is not two non-negative
  // entries whose product is the number of values give an error and leave the matrix unchanged.
  common::Status UnmarshalBinary(std::span<const std::uint8_t> bytes);
  // The same, but the values become a view of `bytes` (no copy) when they are suitably aligned:
  // `owner` must keep the bytes alive and unchanged (other than through this matrix) for as long
  // as the matrix or any list taken from it lives.
  common::Status UnmarshalBinary(std::span<std::uint8_t> bytes, std::shared_ptr<const void> owner);
  // The matrix laid out as aligned rows, one text line per row (see FormatSpec). Verb 'v' with
  // '#' gives the record dump "Dense<float32>{data: [1, 2.5], grad: none, shape: [1, 2],
  // requires_grad: false}", with '+' the same fields without the type.
  std::string Format(const FormatSpec& spec) const;

  // --- Fast access for engine code (not part of the Matrix contract).
  int rows() const { return shape_[0]; }
  int cols() const { return shape_[1]; }
  // The value list itself.
  const float_::List<E>& values() const { return data_; }
  E* data() const { return data_.data(); }
  DensePtr<E> self() { return std::static_pointer_cast<Dense<E>>(shared_from_this()); }

 private:
  mutable std::shared_mutex grad_mu_;  // guards grad_
  float_::List<E> data_ = float_::List<E>::View(nullptr, 0, nullptr);
  DensePtr<E> grad_;
  std::array<int, 2> shape_ = {0, 0};
  bool requires_grad_ = false;

  template <Width F>
  friend class Dense;
};

extern template class Dense<float>;
extern template class Dense<double>;

// --- Construction (E is the element width).

// Builds a matrix from options applied in order; a failure stops the program with its message.
template <Width E>
DensePtr<E> NewDense(const std::vector<OptionsFunc>& opts);
template <Width E, typename... O>
requires(std::is_convertible_v<O, OptionsFunc>&&...) DensePtr<E> NewDense(O&&... opts) {
  return NewDense<E>(std::vector<OptionsFunc>{OptionsFunc(std::forward<O>(opts))...});
}

// Builds a matrix from options applied in order, returning the construction error as a value.
template <Width E>
common::Result<DensePtr<E>> TryNewDense(const std::vector<OptionsFunc>& opts);

// A 1 x 1 matrix holding the value; shape or backing options end the program.
template <Width E>
DensePtr<E> Scalar(E value, const std::vector<OptionsFunc>& opts = {});

// A column of all the vectors' values in order (no vectors: 0 x 1).
template <Width E>
DensePtr<E> ConcatV(const std::vector<MatrixPtr>& vectors);

// One row per vector (no vectors: 0 x 0).
template <Width E>
DensePtr<E> Stack(const std::vector<MatrixPtr>& vectors);

// The rows x cols values fn(r, c) in row-major order (fn called in that order).
template <Width E>
float_::List<E> InitializeMatrix(int rows, int cols, const std::function<E(int r, int c)>& fn);

// The product a times the transpose of b: a holds n rows of k values, b m rows of k values, and
// the result is the n x m matrix of a's width whose value (i, j) is the dot product of row i of a
// with row j of b (b is read at a's width). Different column counts stop the program.
MatrixPtr MulNT(const Matrix& a, const Matrix& b);

// MulNT with the columns of the result computed in up to `parts` blocks through `run` when the
// product is large enough to be worth sharing out; the values are those of MulNT, bit for bit
// (each value is summed the same way whichever block computes it).
MatrixPtr MulNT(const Matrix& a, const Matrix& b, int parts, const PartsRunner& run);

// --- Helpers.

// The values of a tensor at width E: a Dense of width E gives its own list, any other tensor
// SliceValueOf of its Data() (a converted copy when the widths differ).
template <Width E>
float_::List<E> Data(const Tensor& t);

}  // namespace mirel::mat
