// Construction, element access, shape operations, the gradient slot, and the arithmetic of Dense.

#include "mirel/mat/dense.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/asm32/asm32.h"
#include "mirel/mat/asm64/asm64.h"
#include "mirel/mat/kernels.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat {

using float_::List;

namespace {

// Shared by every element-wise operation, Mul, MulT and MulNT that rejects mismatched operand
// shapes.
constexpr const char* kIncompatibleDims = "mat: matrices have incompatible dimensions";
constexpr const char* kExpectedVector = "mat: expected vector";

// Declared noreturn, so a caller such as Position can end on a Stop call without a return
// statement.
[[noreturn]] void Stop(std::string_view message) { common::Panic(message); }

// A new rows x cols matrix; its values are zeros when `zero`, else left for the caller to write.
template <Width E>
DensePtr<E> NewResult(int rows, int cols, bool zero) {
  // The product is taken in size_t, so two int sizes whose product passes INT_MAX still give the
  // full count; callers pass non-negative sizes.
  std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  return std::make_shared<Dense<E>>(zero ? List<E>(n) : List<E>::Uninitialized(n), rows, cols);
}

// Copies raw values into a fresh rows x cols matrix. Callers must pass exactly rows * cols values,
// because the copy length comes from the span while the allocation comes from the shape. Only
// values and shape are carried over.
template <Width E>
DensePtr<E> NewCopyOf(std::span<const E> values, int rows, int cols) {
  auto out = NewResult<E>(rows, cols, false);
  if (!values.empty()) std::memcpy(out->data(), values.data(), values.size() * sizeof(E));
  return out;
}

// The values of a matrix operand at width E: its own list when it is a Dense of width E, else the
// list of its Data() at width E (a converted copy when the widths differ).
template <Width E>
List<E> OperandValues(const Tensor& t) {
  // A Dense of the same width hands back its own list, with no conversion step.
  if (const auto* d = dynamic_cast<const Dense<E>*>(&t)) return d->values();
  return float_::SliceValueOf<E>(t.Data());
}

// A 1 x 1 shape counts as a vector, because either dimension equal to 1 is enough.
bool IsVectorShape(int rows, int cols) { return rows == 1 || cols == 1; }

// Shape checks of the construction path, as error values.
common::Status CheckShape(const std::vector<int>& shape) {
  if (shape.size() != 1 && shape.size() != 2) {
    // Shapes with zero or more than two entries are refused here, before RowsCols indexes into
    // them.
    return common::Error("mat: wrong matrix dimensions. Must be 1 or 2");
  }
  for (int d : shape) {
    if (d < 0) return common::Error("mat: negative value for shape is not allowed");
  }
  return common::OkStatus();
}

// Rows and columns of a checked one- or two-entry shape.
std::pair<int, int> RowsCols(const std::vector<int>& shape) {
  // A one-entry shape means a column: {5} gives 5 rows and 1 column.
  return shape.size() == 1 ? std::pair{shape[0], 1} : std::pair{shape[0], shape[1]};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options and construction.

OptionsFunc WithShape(std::vector<int> dims) {
  // An empty dims list leaves any earlier shape option in place; a non-empty one replaces it, so
  // the last non-empty WithShape wins.
  return [dims = std::move(dims)](Options& o) {
    if (!dims.empty()) o.Shape = dims;
  };
}

OptionsFunc WithBacking(float_::List<float> values) {
  // Both overloads store their list as the generic Slice; TryNewDense converts it to the matrix's
  // own width later.
  return [values = std::move(values)](Options& o) { o.Slice = float_::Make(values); };
}

OptionsFunc WithBacking(float_::List<double> values) {
  return [values = std::move(values)](Options& o) { o.Slice = float_::Make(values); };
}

template <Width E>
Dense<E>::Dense(float_::List<E> data, int rows, int cols) {
  // The product is formed in long long so that a product above INT_MAX can be detected instead of
  // wrapping; for example 3 x 2 needs exactly 6 values.
  long long product = static_cast<long long>(rows) * cols;
  if (rows < 0 || cols < 0 || product != static_cast<long long>(data.size()) || product > INT_MAX) {
    // The checks run before any member is set, and any failure is fatal rather than returned as an
    // error.
    common::LogFatal(
        common::Sprintf("mat: incompatible size, expected %lld, actual %zu", product, data.size()));
  }
  data_ = std::move(data);
  shape_ = {rows, cols};
}

template <Width E>
common::Result<DensePtr<E>> TryNewDense(const std::vector<OptionsFunc>& opts) {
  // Each option function edits this one Options value in order, so later options overwrite fields
  // set by earlier ones. Null entries are skipped.
  Options o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  if (o.Slice.has_value()) {
    // With backing values but no shape, the matrix is a column holding all the values.
    std::vector<int> shape =
        o.Shape.has_value() ? *o.Shape : std::vector<int>{static_cast<int>(o.Slice->Len())};
    // The int cast in the default shape is only meaningful when the length fits in INT_MAX, so a
    // longer list is refused here when no explicit shape was given.
    if (!o.Shape.has_value() && o.Slice->Len() > static_cast<std::size_t>(INT_MAX)) {
      return common::Error("mat: too many values for one matrix");
    }
    RETURN_IF_ERROR(CheckShape(shape));
    auto [rows, cols] = RowsCols(shape);
    long long product = static_cast<long long>(rows) * cols;
    // For example, the shape {2, 3} with 5 backing values is refused: 6 != 5.
    if (product != static_cast<long long>(o.Slice->Len())) {
      return common::Error(common::Sprintf("mat: wrong dimensions. Expected %lld, got %zu", product,
                                           o.Slice->Len()));
    }
    // The backing values are converted to width E, and the constructor repeats the size and sign
    // checks.
    auto d = std::make_shared<Dense<E>>(float_::SliceValueOf<E>(*o.Slice), rows, cols);
    d->SetRequiresGrad(o.RequiresGrad);
    return d;
  }
  if (o.Shape.has_value()) {
    RETURN_IF_ERROR(CheckShape(*o.Shape));
    auto [rows, cols] = RowsCols(*o.Shape);
    if (static_cast<long long>(rows) * cols > INT_MAX) {
      return common::Error("mat: too many values for one matrix");
    }
    // A shape without backing values gives a zero-filled matrix.
    auto d = NewResult<E>(rows, cols, true);
    d->SetRequiresGrad(o.RequiresGrad);
    return d;
  }
  // A RequiresGrad option alone is not enough to build a matrix.
  return common::Error("mat: shape or slice must be specified");
}

template <Width E>
DensePtr<E> NewDense(const std::vector<OptionsFunc>& opts) {
  auto r = TryNewDense<E>(opts);
  // This is the panicking twin of TryNewDense: the error message becomes the panic message.
  if (!r.ok()) Stop(r.error().message());
  return std::move(r).value();
}

template <Width E>
DensePtr<E> Scalar(E value, const std::vector<OptionsFunc>& opts) {
  Options o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  // A scalar is always 1 x 1, so shape or backing options would conflict with it; only the
  // gradient flag is honoured.
  if (o.Shape.has_value() || o.Slice.has_value()) {
    common::LogFatal(
        "mat: WithShape and WithBacking options are not allowed when creating a scalar");
  }
  auto d = std::make_shared<Dense<E>>(List<E>{value}, 1, 1);
  d->SetRequiresGrad(o.RequiresGrad);
  return d;
}

template <Width E>
DensePtr<E> ConcatV(const std::vector<MatrixPtr>& vectors) {
  std::size_t total = 0;
  // Every operand is checked before anything is allocated. Each one may be a row or a column, and
  // its values are taken in list order.
  for (const auto& v : vectors) {
    if (!IsVector(*v)) Stop(kExpectedVector);
    total += static_cast<std::size_t>(v->Size());
  }
  // For example, vectors of sizes 2 and 3 give a 5 x 1 column.
  auto out = NewResult<E>(static_cast<int>(total), 1, false);
  E* dst = out->data();
  for (const auto& v : vectors) {
    // An operand of the other width is converted, so mixed widths can be concatenated.
    List<E> src = OperandValues<E>(*v);
    std::copy(src.begin(), src.end(), dst);
    dst += src.size();
  }
  return out;
}

template <Width E>
DensePtr<E> Stack(const std::vector<MatrixPtr>& vectors) {
  // With no vectors there is no row length to copy, so the result is an empty 0 x 0 matrix.
  if (vectors.empty()) return std::make_shared<Dense<E>>(List<E>(std::size_t{0}), 0, 0);
  // The first vector fixes the row length, and each vector becomes row i of the result.
  int n = vectors[0]->Size();
  auto out = NewResult<E>(static_cast<int>(vectors.size()), n, false);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (!IsVector(*vectors[i])) Stop(kExpectedVector);
    if (vectors[i]->Size() != n) Stop("mat: all vectors must have the same size");
    List<E> src = OperandValues<E>(*vectors[i]);
    std::copy(src.begin(), src.end(), out->data() + i * static_cast<std::size_t>(n));
  }
  return out;
}

template <Width E>
float_::List<E> InitializeMatrix(int rows, int cols, const std::function<E(int r, int c)>& fn) {
  // fn is called once per element in row-major order (r outer, c inner), and its results fill the
  // list in that same order.
  if (rows < 0 || cols < 0) Stop("mat: a negative size is not allowed");
  auto out = List<E>::Uninitialized(static_cast<std::size_t>(rows) * cols);
  std::size_t i = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[i++] = fn(r, c);
  }
  return out;
}

template <Width E>
float_::List<E> Data(const Tensor& t) {
  return OperandValues<E>(t);
}

bool SameDims(const Tensor& a, const Tensor& b) {
  auto sa = a.Shape();
  auto sb = b.Shape();
  // The full shape sequences are compared, so 2 x 3 and 3 x 2 differ even though their sizes
  // match.
  return std::equal(sa.begin(), sa.end(), sb.begin(), sb.end());
}

bool IsVector(const Tensor& m) {
  auto s = m.Shape();
  // This reads two shape entries, so it assumes a two-entry shape.
  return s[0] == 1 || s[1] == 1;
}

bool IsScalar(const Tensor& m) { return m.Size() == 1; }

// ---------------------------------------------------------------------------------------------
// Element access.

namespace {

// The position in the value list of a one- or two-index access.
std::size_t Position(Indices idx, int rows, int cols) {
  // A single index is only accepted on a vector, where it is the position in the value list.
  if (idx.size() == 1) {
    if (!IsVectorShape(rows, cols)) Stop("Dense structure is not a 1-dimensional array");
    int i = idx[0];
    // The bound is computed in long long so that rows * cols cannot overflow int.
    if (i < 0 || static_cast<long long>(i) >= static_cast<long long>(rows) * cols) {
      Stop("Index 'i' out of range");
    }
    return static_cast<std::size_t>(i);
  }
  if (idx.size() == 2) {
    int r = idx[0];
    int c = idx[1];
    if (r < 0 || r >= rows) Stop("Row index 'r' out of range");
    if (c < 0 || c >= cols) Stop("Column index 'c' out of range");
    // Storage is row-major: in a 3 x 4 matrix, (2, 1) is at 2 * 4 + 1 = 9.
    return static_cast<std::size_t>(r) * cols + c;
  }
  Stop("Incorrect number of indices provided");
}

}  // namespace

template <Width E>
TensorPtr Dense<E>::At(Indices indices) const {
  // Returns a new 1 x 1 matrix holding a copy of the element, not a view into this matrix.
  return Scalar<E>(data_[Position(indices, rows(), cols())]);
}

template <Width E>
float_::Float Dense<E>::ScalarAt(Indices indices) const {
  return float_::Float(data_[Position(indices, rows(), cols())]);
}

template <Width E>
void Dense<E>::SetAt(const Tensor& value, Indices indices) {
  // value.Item() requires the given tensor to hold exactly one element; that element is converted
  // to width E.
  data_[Position(indices, rows(), cols())] = float_::ValueOf<E>(value.Item());
}

template <Width E>
void Dense<E>::SetScalar(float_::Float value, Indices indices) {
  data_[Position(indices, rows(), cols())] = float_::ValueOf<E>(value);
}

template <Width E>
float_::Float Dense<E>::Item() const {
  // Only a matrix with exactly one element, of any shape, has an item.
  if (data_.size() != 1) Stop("mat: expected scalar but the matrix contains more elements");
  return float_::Float(data_[0]);
}

template <Width E>
TensorPtr Dense<E>::Value() const {
  // Hands out this same object rather than a copy, which requires it to be owned by a shared_ptr;
  // shared_from_this throws otherwise.
  return std::const_pointer_cast<Tensor>(shared_from_this());
}

template <Width E>
void Dense<E>::SetData(const float_::Slice& values) {
  // Only the element count must match; the shape is kept as it is.
  if (values.Len() != data_.size()) {
    Stop(common::Sprintf("mat: incompatible data size, expected %zu, actual %zu", data_.size(),
                         values.Len()));
  }
  List<E> src = float_::SliceValueOf<E>(values);
  // When the converted slice already shares this matrix's storage, there is nothing to copy.
  if (src.data() != data_.data()) std::copy(src.begin(), src.end(), data_.begin());
}

template <Width E>
void Dense<E>::Zeros() {
  std::fill(data_.begin(), data_.end(), E(0));
}

// ---------------------------------------------------------------------------------------------
// Gradient slot.

template <Width E>
TensorPtr Dense<E>::Grad() const {
  // Readers take the shared lock; AccGrad and ZeroGrad take the exclusive one, so a reader never
  // sees a half-replaced pointer.
  std::shared_lock lock(grad_mu_);
  return grad_;
}

template <Width E>
bool Dense<E>::HasGrad() const {
  std::shared_lock lock(grad_mu_);
  return grad_ != nullptr;
}

template <Width E>
void Dense<E>::AccGrad(const Tensor& gradient) {
  std::unique_lock lock(grad_mu_);
  // The first gradient is stored as a clone, so later accumulation never writes into the caller's
  // tensor.
  if (grad_ == nullptr) {
    const auto* d = dynamic_cast<const Dense<E>*>(&gradient);
    TensorPtr value;
    if (d == nullptr) {
      // A tensor that is not a Dense of this width is asked for its Value(), which may be a Dense
      // one.
      value = gradient.Value();
      d = dynamic_cast<const Dense<E>*>(value.get());
    }
    if (d == nullptr) Stop("mat: the gradient must be a dense matrix of the same width");
    grad_ = std::static_pointer_cast<Dense<E>>(d->Clone());
    return;
  }
  // Later gradients only need matching dimensions. OperandValues converts another width, and the
  // values are summed into the stored gradient.
  if (!SameDims(*grad_, gradient)) Stop(kIncompatibleDims);
  List<E> g = OperandValues<E>(gradient);
  Kernels<E>::Add(grad_->data_, g, grad_->data_);
}

template <Width E>
void Dense<E>::ZeroGrad() {
  std::unique_lock lock(grad_mu_);
  // Dropping the pointer, instead of zero-filling it, makes the next AccGrad start again from a
  // clone.
  grad_.reset();
}

// ---------------------------------------------------------------------------------------------
// Copies and shape operations.

template <Width E>
MatrixPtr Dense<E>::Clone() const {
  // Only values and shape are copied; the gradient slot is not.
  return NewCopyOf<E>(data_.span(), rows(), cols());
}

template <Width E>
void Dense<E>::Copy(const Matrix& other) {
  if (!SameDims(*this, other)) Stop("mat: incompatible matrix dimensions");
  List<E> src = OperandValues<E>(other);
  // Copying from itself, or from a view of the same storage, is skipped.
  if (src.data() != data_.data()) std::copy(src.begin(), src.end(), data_.begin());
}

template <Width E>
MatrixPtr Dense<E>::OnesLike() const {
  auto out = NewResult<E>(rows(), cols(), false);
  // The output is allocated uninitialised because every element is overwritten with 1 right away.
  std::fill(out->data(), out->data() + data_.size(), E(1));
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ZerosLike() const {
  return NewResult<E>(rows(), cols(), true);
}

template <Width E>
MatrixPtr Dense<E>::NewMatrix(const std::vector<OptionsFunc>& opts) const {
  return NewDense<E>(opts);
}

template <Width E>
MatrixPtr Dense<E>::NewScalar(double v, const std::vector<OptionsFunc>& opts) const {
  // The double value is narrowed to E before the scalar is built.
  return Scalar<E>(static_cast<E>(v), opts);
}

template <Width E>
MatrixPtr Dense<E>::NewConcatV(const std::vector<MatrixPtr>& vectors) const {
  return ConcatV<E>(vectors);
}

template <Width E>
MatrixPtr Dense<E>::NewStack(const std::vector<MatrixPtr>& vectors) const {
  return Stack<E>(vectors);
}

template <Width E>
MatrixPtr Dense<E>::T() const {
  const int r = rows();
  const int c = cols();
  // In row-major storage a vector's values are in the same order either way, so transposing a
  // vector only swaps its shape.
  if (r == 1 || c == 1) return NewCopyOf<E>(data_.span(), c, r);
  auto out = NewResult<E>(c, r, false);
  const E* src = data_.data();
  E* dst = out->data();
  // Blocked walk keeps both sides in cache for large matrices.
  constexpr int kBlock = 16;
  // Works in 16 x 16 tiles; a 40 x 20 matrix is walked in tiles starting at rows 0, 16, 32 and
  // columns 0, 16. Element (i, j) goes to (j, i) in the c x r result.
  for (int i0 = 0; i0 < r; i0 += kBlock) {
    const int i1 = std::min(r, i0 + kBlock);
    for (int j0 = 0; j0 < c; j0 += kBlock) {
      const int j1 = std::min(c, j0 + kBlock);
      for (int i = i0; i < i1; ++i) {
        for (int j = j0; j < j1; ++j) {
          dst[static_cast<std::size_t>(j) * r + i] = src[static_cast<std::size_t>(i) * c + j];
        }
      }
    }
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::TransposeInPlace() {
  // The shape is swapped first, so R and C below are the dimensions after the transpose.
  std::swap(shape_[0], shape_[1]);
  const std::size_t R = static_cast<std::size_t>(shape_[0]);
  const std::size_t C = static_cast<std::size_t>(shape_[1]);
  const std::size_t n = data_.size();
  // Vectors, and matrices with at most one element, keep their value order, so only the shape
  // changes.
  if (R == 1 || C == 1 || n <= 1) return self();
  E* v = data_.data();
  if (R == C) {
    for (std::size_t i = 0; i < R; ++i) {
      // A square matrix is transposed by swapping each element above the diagonal with its mirror
      // below it.
      for (std::size_t j = i + 1; j < R; ++j) std::swap(v[j + R * i], v[i + R * j]);
    }
    return self();
  }
  // Permutation by cycles: the value that belongs at k comes from src(k). Each cycle is moved
  // once, from its first position; a bit per position marks the ones already moved, so every
  // value is visited once (the values themselves need no second list).
  auto src = [R, C](std::size_t k) { return k / C + R * (k % C); };
  // One bit per position, which avoids a second list of n values.
  std::vector<std::uint64_t> moved((n + 63) / 64, 0);
  auto mark = [&moved](std::size_t k) { moved[k / 64] |= std::uint64_t{1} << (k % 64); };
  auto is_moved = [&moved](std::size_t k) { return (moved[k / 64] >> (k % 64)) & 1; };
  // Positions 0 and n - 1 map to themselves in any transpose, so the loop skips them.
  for (std::size_t s = 1; s + 1 < n; ++s) {
    if (is_moved(s)) continue;
    E kept = v[s];
    std::size_t k = s;
    for (;;) {
      mark(k);
      std::size_t from = src(k);
      if (from == s) {
        v[k] = kept;
        break;
      }
      v[k] = v[from];
      k = from;
    }
  }
  return self();
}

namespace {

void CheckReshape(Ints dims, int size) {
  // Both dimensions must be given, they must be non-negative, and their product must equal the
  // current size.
  if (dims.size() != 2) Stop("mat: reshape requires two dimensions");
  if (dims[0] < 0 || dims[1] < 0) Stop("mat: negative values for rows and cols are not allowed");
  if (static_cast<long long>(dims[0]) * dims[1] != size) {
    Stop(common::Sprintf("mat: wrong matrix dimensions. Size (rows*cols) must be: %d", size));
  }
}

}  // namespace

template <Width E>
MatrixPtr Dense<E>::Reshape(Ints dims) const {
  CheckReshape(dims, Size());
  // Row-major values are the same for every shape of that size, so the copy only needs a new
  // shape.
  return NewCopyOf<E>(data_.span(), dims[0], dims[1]);
}

template <Width E>
MatrixPtr Dense<E>::ReshapeInPlace(Ints dims) {
  CheckReshape(dims, Size());
  // Only the shape changes; the values are already in the right order.
  shape_ = {dims[0], dims[1]};
  return self();
}

template <Width E>
MatrixPtr Dense<E>::Flatten() const {
  // The result is always a 1 x Size() row.
  return NewCopyOf<E>(data_.span(), 1, Size());
}

template <Width E>
MatrixPtr Dense<E>::FlattenInPlace() {
  shape_ = {1, Size()};
  return self();
}

template <Width E>
MatrixPtr Dense<E>::ResizeVector(int n) const {
  // The result is always an n x 1 column, whatever the input's orientation.
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  if (n < 0) Stop("mat: a negative size is not allowed");
  // Growing keeps every value and pads with zeros: 3 values and n = 5 give the 3 values followed
  // by two zeros.
  if (n > Size()) {
    auto out = NewResult<E>(n, 1, false);
    std::copy(data_.begin(), data_.end(), out->data());
    std::fill(out->data() + data_.size(), out->data() + n, E(0));
    return out;
  }
  // Shrinking keeps the first n values.
  return NewCopyOf<E>(data_.span().first(static_cast<std::size_t>(n)), n, 1);
}

template <Width E>
MatrixPtr Dense<E>::Slice(int fromRow, int fromCol, int toRow, int toCol) const {
  const int r = rows();
  const int c = cols();
  // The ranges are half-open. The start row and column must lie inside the matrix, while the end
  // may equal the size, so the result can have zero rows or columns but cannot start at the end.
  if (fromRow < 0 || fromRow >= r || fromCol < 0 || fromCol >= c || toRow < fromRow || toRow > r ||
      toCol < fromCol || toCol > c) {
    Stop("mat: parameters are invalid or incompatible with the matrix dimensions");
  }
  const int nr = toRow - fromRow;
  const int nc = toCol - fromCol;
  // Full-width rows are contiguous, so one copy serves. For example, rows 1 to 3 of a 4 x 5 matrix
  // are values 5 through 14.
  if (fromCol == 0 && toCol == c) {
    return NewCopyOf<E>(data_.span().subspan(static_cast<std::size_t>(fromRow) * c,
                                             static_cast<std::size_t>(nr) * c),
                        nr, nc);
  }
  auto out = NewResult<E>(nr, nc, false);
  for (int i = 0; i < nr; ++i) {
    const E* src = data_.data() + static_cast<std::size_t>(fromRow + i) * c + fromCol;
    // Otherwise each source row is copied separately with its own stride c, and the destination
    // row uses stride nc.
    std::copy(src, src + nc, out->data() + static_cast<std::size_t>(i) * nc);
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ExtractRow(int i) const {
  if (i < 0 || i >= rows()) Stop("mat: index out of range");
  const std::size_t c = static_cast<std::size_t>(cols());
  // The result is a 1 x cols row.
  return NewCopyOf<E>(data_.span().subspan(i * c, c), 1, cols());
}

template <Width E>
MatrixPtr Dense<E>::ExtractColumn(int j) const {
  if (j < 0 || j >= cols()) Stop("mat: index out of range");
  const int r = rows();
  const std::size_t c = static_cast<std::size_t>(cols());
  auto out = NewResult<E>(r, 1, false);
  // The column is read with stride cols, and the result is an r x 1 column.
  for (int i = 0; i < r; ++i) out->data()[i] = data_[i * c + j];
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Range(int start, int end) const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  if (end < start) Stop("mat: cannot extract range with end < start");
  if (start < 0 || end < 0) Stop("mat: negative values for range indices are not allowed");
  if (end > Size()) Stop("mat: range out of bounds");
  // The range [start, end) is returned as a column of end - start values.
  return NewCopyOf<E>(data_.span().subspan(start, end - start), end - start, 1);
}

template <Width E>
std::vector<MatrixPtr> Dense<E>::SplitV(const std::vector<int>& sizes) const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  std::vector<MatrixPtr> out;
  out.reserve(sizes.size());
  std::size_t offset = 0;
  // The pieces are taken one after another from the start and become columns. They need not cover
  // the whole vector: sizes {2, 3} on 6 values give values 0-1 and 2-4, and the last value is left
  // out.
  for (int size : sizes) {
    if (size < 0) Stop("mat: a negative size is not allowed");
    // A zero size always passes, because offset never goes past the end of the data.
    if (size > 0 && offset + static_cast<std::size_t>(size) > data_.size()) {
      Stop("mat: sizes out of bounds");
    }
    out.push_back(NewCopyOf<E>(data_.span().subspan(offset, size), size, 1));
    offset += size;
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Augment() const {
  if (rows() != cols()) Stop("mat: matrix must be square");
  const int n = rows();
  // Builds [A | I] in an n x 2n zeroed matrix. For n = 2, row 0 becomes a00 a01 1 0.
  auto out = NewResult<E>(n, 2 * n, true);
  for (int i = 0; i < n; ++i) {
    const E* src = data_.data() + static_cast<std::size_t>(i) * n;
    E* dst = out->data() + static_cast<std::size_t>(i) * 2 * n;
    std::copy(src, src + n, dst);
    dst[n + i] = E(1);
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::PadRows(int n) const {
  if (n < 0) Stop("mat: negative 'n' argument is not allowed");
  // In row-major order the old values form a prefix of the result, and the n new bottom rows are
  // zero-filled.
  auto out = NewResult<E>(rows() + n, cols(), false);
  std::copy(data_.begin(), data_.end(), out->data());
  std::fill(out->data() + data_.size(), out->data() + out->Size(), E(0));
  return out;
}

template <Width E>
MatrixPtr Dense<E>::PadColumns(int n) const {
  if (n < 0) Stop("mat: negative 'n' argument is not allowed");
  const int r = rows();
  const int c = cols();
  // The output is zeroed first, and each row is then copied with the wider stride c + n, so the n
  // new right-hand columns stay zero.
  auto out = NewResult<E>(r, c + n, true);
  for (int i = 0; i < r; ++i) {
    const E* src = data_.data() + static_cast<std::size_t>(i) * c;
    std::copy(src, src + c, out->data() + static_cast<std::size_t>(i) * (c + n));
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::AppendRows(const std::vector<MatrixPtr>& vectors) const {
  const int c = cols();
  for (const auto& v : vectors) {
    // Every vector is checked before the result is allocated; each must hold exactly cols values
    // and becomes a new bottom row in the given order.
    if (!IsVector(*v) || v->Size() != c) {
      Stop("mat: expected vectors with same size of matrix columns");
    }
  }
  auto out = NewResult<E>(rows() + static_cast<int>(vectors.size()), c, false);
  std::copy(data_.begin(), data_.end(), out->data());
  E* dst = out->data() + data_.size();
  for (const auto& v : vectors) {
    List<E> src = OperandValues<E>(*v);
    std::copy(src.begin(), src.end(), dst);
    dst += c;
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::SwapInPlace(int r1, int r2) {
  if (r1 < 0 || r1 >= rows()) Stop("mat: 'r1' argument out of range");
  if (r2 < 0 || r2 >= rows()) Stop("mat: 'r2' argument out of range");
  // std::swap_ranges requires ranges that do not overlap, so a row is never swapped with itself.
  if (r1 != r2) {
    const std::size_t c = static_cast<std::size_t>(cols());
    std::swap_ranges(data_.data() + r1 * c, data_.data() + (r1 + 1) * c, data_.data() + r2 * c);
  }
  return self();
}

// ---------------------------------------------------------------------------------------------
// Element-wise arithmetic.

template <Width E>
MatrixPtr Dense<E>::Add(const Matrix& other) const {
  // Each element-wise operation first checks that the shapes match exactly, then reads the other
  // operand at width E through OperandValues.
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::Add(data_, b, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::AddInPlace(const Matrix& other) {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  Kernels<E>::Add(data_, b, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::Sub(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::Sub(data_, b, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::SubInPlace(const Matrix& other) {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  Kernels<E>::Sub(data_, b, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::Div(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::Div(data_, b, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::DivInPlace(const Matrix& other) {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  Kernels<E>::Div(data_, b, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::Prod(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  E* y = out->data();
  const E* a = data_.data();
  // This is an element-by-element product; the matrix product is Mul.
  for (std::size_t i = 0, n = data_.size(); i < n; ++i) y[i] = a[i] * b[i];
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ProdInPlace(const Matrix& other) {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  E* a = data_.data();
  for (std::size_t i = 0, n = data_.size(); i < n; ++i) a[i] = a[i] * b[i];
  return self();
}

template <Width E>
MatrixPtr Dense<E>::Maximum(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  E* y = out->data();
  const E* a = data_.data();
  // Element by element; when the two values compare equal, b's value is taken.
  for (std::size_t i = 0, n = data_.size(); i < n; ++i) y[i] = a[i] > b[i] ? a[i] : b[i];
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Minimum(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(rows(), cols(), false);
  E* y = out->data();
  const E* a = data_.data();
  for (std::size_t i = 0, n = data_.size(); i < n; ++i) y[i] = a[i] < b[i] ? a[i] : b[i];
  return out;
}

template <Width E>
MatrixPtr Dense<E>::AddScalar(double s) const {
  auto out = NewResult<E>(rows(), cols(), false);
  // The double scalar is narrowed to E before it is applied.
  Kernels<E>::AddConst(static_cast<E>(s), data_, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::AddScalarInPlace(double s) {
  Kernels<E>::AddConst(static_cast<E>(s), data_, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::SubScalar(double s) const {
  auto out = NewResult<E>(rows(), cols(), false);
  // Subtraction is done as adding the negated scalar.
  Kernels<E>::AddConst(-static_cast<E>(s), data_, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::SubScalarInPlace(double s) {
  Kernels<E>::AddConst(-static_cast<E>(s), data_, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::ProdScalar(double s) const {
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::MulConst(static_cast<E>(s), data_, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ProdScalarInPlace(double s) {
  Kernels<E>::MulConst(static_cast<E>(s), data_, data_);
  return self();
}

template <Width E>
MatrixPtr Dense<E>::ProdMatrixScalarInPlace(const Matrix& m, double s) {
  if (!SameDims(*this, m)) Stop(kIncompatibleDims);
  List<E> x = OperandValues<E>(m);
  // This overwrites this matrix with s times m, so its previous values play no part.
  Kernels<E>::MulConst(static_cast<E>(s), x, data_);
  return self();
}

// ---------------------------------------------------------------------------------------------
// Elementary functions.

template <Width E>
MatrixPtr Dense<E>::Abs() const {
  auto out = NewResult<E>(rows(), cols(), false);
  for (std::size_t i = 0; i < data_.size(); ++i) out->data()[i] = std::fabs(data_[i]);
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Sqrt() const {
  auto out = NewResult<E>(rows(), cols(), false);
  for (std::size_t i = 0; i < data_.size(); ++i) out->data()[i] = std::sqrt(data_[i]);
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Pow(double power) const {
  auto out = NewResult<E>(rows(), cols(), false);
  for (std::size_t i = 0; i < data_.size(); ++i) {
    // The power is computed in double and then narrowed back to E.
    out->data()[i] = static_cast<E>(std::pow(static_cast<double>(data_[i]), power));
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Exp() const {
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::Exp(data_, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Log() const {
  auto out = NewResult<E>(rows(), cols(), false);
  Kernels<E>::Log(data_, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::Sigmoid() const {
  // An empty matrix needs no work, so a plain copy is returned.
  if (data_.empty()) return Clone();
  // Computes 1 / (1 + exp(-x)) in one buffer: it is negated, exponentiated in place, then
  // inverted. x = 0 gives exp(0) = 1 and a result of 0.5.
  auto t = NewResult<E>(rows(), cols(), false);
  Kernels<E>::MulConst(E(-1), data_, t->values());
  Kernels<E>::Exp(t->values(), t->values());
  E* v = t->data();
  for (std::size_t i = 0; i < data_.size(); ++i) v[i] = E(1) / (v[i] + E(1));
  return t;
}

// ---------------------------------------------------------------------------------------------
// Reductions.

namespace {

template <typename E>
E MaxOf(std::span<const E> v) {
  // The caller must pass a non-empty span.
  E m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (m < v[i]) m = v[i];
  }
  return m;
}

}  // namespace

template <Width E>
MatrixPtr Dense<E>::Sum() const {
  // The total comes back as a 1 x 1 matrix; for an empty matrix it is whatever Kernels<E>::Sum
  // gives for no values.
  return Scalar<E>(Kernels<E>::Sum(data_));
}

template <Width E>
MatrixPtr Dense<E>::Max() const {
  if (data_.empty()) Stop("mat: cannot find the maximum value from an empty matrix");
  return Scalar<E>(MaxOf<E>(data_));
}

template <Width E>
MatrixPtr Dense<E>::Min() const {
  if (data_.empty()) Stop("mat: cannot find the minimum value in an empty matrix");
  E m = data_[0];
  for (std::size_t i = 1; i < data_.size(); ++i) {
    if (m > data_[i]) m = data_[i];
  }
  return Scalar<E>(m);
}

template <Width E>
int Dense<E>::ArgMax() const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  if (data_.empty()) Stop("mat: cannot find arg-max from an empty vector");
  E best = data_[0];
  int index = 0;
  for (std::size_t i = 1; i < data_.size(); ++i) {
    // The comparison is strict, so on ties the first index wins: [1, 3, 3] gives 1.
    if (best < data_[i]) {
      best = data_[i];
      index = static_cast<int>(i);
    }
  }
  return index;
}

namespace {

template <typename E>
E NormOf(std::span<const E> v, double p) {
  double sum = 0;
  // Sums each value raised to p, then takes the 1/p root, all in double. With [3, 4] and p = 2, 25
  // becomes 5.
  for (E x : v) sum += std::pow(static_cast<double>(x), p);
  return static_cast<E>(std::pow(sum, 1 / p));
}

}  // namespace

template <Width E>
MatrixPtr Dense<E>::Norm(double pow) const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  return Scalar<E>(NormOf<E>(data_, pow));
}

template <Width E>
MatrixPtr Dense<E>::Normalize2() const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  E n = NormOf<E>(data_, 2);
  // A zero norm would divide by zero, so a zero vector is returned unchanged as a copy.
  if (n != 0) return ProdScalar(1 / static_cast<double>(n));
  return Clone();
}

template <Width E>
MatrixPtr Dense<E>::DotUnitary(const Matrix& other) const {
  if (!SameDims(*this, other)) Stop(kIncompatibleDims);
  List<E> b = OperandValues<E>(other);
  // The shapes must match exactly, and the dot product of the values is returned as a 1 x 1
  // matrix.
  return Scalar<E>(Kernels<E>::Dot(data_, b));
}

// ---------------------------------------------------------------------------------------------
// Vector operations.

template <Width E>
MatrixPtr Dense<E>::Softmax() const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  const int n = Size();
  // An empty vector gives an empty 0 x 1 column.
  if (n == 0) return NewResult<E>(0, 1, true);
  // Subtracting the maximum makes every exponent at most 0, so exp cannot overflow. [1, 2] becomes
  // [-1, 0], then [0.368, 1] with sum 1.368, then [0.269, 0.731].
  E m = MaxOf<E>(data_);
  // y = values - max, laid out as a column (a row vector's values are already in column order).
  auto y = NewResult<E>(n, 1, false);
  Kernels<E>::AddConst(-m, data_, y->values());
  Kernels<E>::Exp(y->values(), y->values());
  double s = static_cast<double>(Kernels<E>::Sum(y->values()));
  // The reciprocal of the sum is taken in double and narrowed once.
  Kernels<E>::MulConst(static_cast<E>(1 / s), y->values(), y->values());
  return y;
}

template <Width E>
MatrixPtr Dense<E>::CumSum() const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  const int n = Size();
  // The result is always an n x 1 column: [1, 2, 3] becomes [1, 3, 6].
  auto out = NewResult<E>(n, 1, false);
  if (n == 0) return out;
  if constexpr (std::is_same_v<E, double>) {
    asm64::CumSum(out->values(), data_);
  } else {
    E* dst = out->data();
    dst[0] = data_[0];
    for (int i = 1; i < n; ++i) dst[i] = data_[i] + dst[i - 1];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Products.

template <Width E>
MatrixPtr Dense<E>::Mul(const Matrix& other) const {
  // This is the matrix product of an m x k matrix and a k x p matrix; other's row count must equal
  // this matrix's column count.
  auto os = other.Shape();
  const int m = rows();
  const int k = cols();
  if (os[0] != k) Stop(kIncompatibleDims);
  const int p = os[1];
  List<E> b = OperandValues<E>(other);
  // A single-column right operand takes the matrix-vector path.
  if (p == 1) {
    if constexpr (std::is_same_v<E, double>) {
      auto out = NewResult<E>(m, 1, true);
      // The output starts zeroed and is called with scale 1 and beta 0. The leading dimension is
      // kept at least 1 even when k is 0, as BLAS-style routines require.
      asm64::GemvN(m, k, 1.0, data_.data(), std::max(1, k), b.data(), 1, 0.0, out->data(), 1);
      return out;
    } else {
      auto out = NewResult<E>(m, 1, false);
      matfuncs::DotProdRows32(m, k, data_.data(), k, b.data(), out->data());
      return out;
    }
  }
  // All other shapes go through the general kernel, writing into a zeroed m x p result.
  auto out = NewResult<E>(m, p, true);
  Kernels<E>::MatrixMul(m, k, p, data_, b, out->values());
  return out;
}

template <Width E>
MatrixPtr Dense<E>::MulT(const Matrix& other) const {
  auto os = other.Shape();
  // Computes the transpose of this matrix times a column: other must be rows x 1, and the result
  // is cols x 1.
  if (os[0] != rows()) Stop(kIncompatibleDims);
  if (os[1] != 1) Stop("mat: the other matrix must have exactly 1 column");
  const int m = rows();
  const std::size_t n = static_cast<std::size_t>(cols());
  List<E> b = OperandValues<E>(other);
  auto out = NewResult<E>(static_cast<int>(n), 1, true);
  std::span<E> y = out->values();
  for (int i = 0; i < m; ++i) {
    // Each row i of this matrix, weighted by b[i], is added into y, which starts at zero. A 2 x 3
    // matrix gives y = b0 * row0 + b1 * row1.
    Kernels<E>::AxpyUnitaryTo(y, b[i], data_.span().subspan(i * n, n), y);
  }
  return out;
}

namespace {

// Columns j0 .. j1 - 1 of the product into the n x m result c.
template <Width E>
void MulNTColumns(std::size_t n, std::size_t m, std::size_t k, const E* a, const E* b, E* c,
                  std::size_t j0, std::size_t j1) {
  if constexpr (std::is_same_v<E, float>) {
    // Rows j0 and up of b are columns j0 and up of its transpose. Result column j0 is found at c +
    // j0 with row stride m, so each block writes only its own columns of the n x m result.
    matfuncs::MulNT32(n, j1 - j0, k, a, k, b + j0 * k, k, c + j0, m);
  } else {
    matfuncs::MulNT64(n, j1 - j0, k, a, k, b + j0 * k, k, c + j0, m);
  }
}

// Products with fewer multiply-adds than this are not shared out: handing a block to another
// thread costs a few microseconds.
constexpr double kShareMinMulAdds = 1 << 20;
// Nor is a block made narrower than this many columns.
constexpr int kShareMinColumns = 32;

template <Width E>
MatrixPtr MulNTOf(const Matrix& a, const Matrix& b, int parts, const PartsRunner* run) {
  // Computes a times the transpose of b: an n x k matrix and an m x k matrix give an n x m result.
  const int n = a.Rows();
  const int k = a.Cols();
  const int m = b.Rows();
  if (b.Cols() != k) Stop(kIncompatibleDims);
  const List<E> av = OperandValues<E>(a);
  const List<E> bv = OperandValues<E>(b);
  auto out = NewResult<E>(n, m, false);
  if (n == 0 || m == 0) return out;
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::size_t mm = static_cast<std::size_t>(m);
  if (run != nullptr && parts > 1 &&
      static_cast<double>(n) * static_cast<double>(m) * static_cast<double>(k) >= kShareMinMulAdds) {
    // A block is never narrower than 32 columns, so m = 100 allows at most 3 parts, and m < 64
    // leaves a single part.
    parts = std::min(parts, m / kShareMinColumns);
  } else {
    parts = 1;
  }
  if (parts <= 1) {
    MulNTColumns<E>(nn, mm, kk, av.data(), bv.data(), out->data(), 0, mm);
    return out;
  }
  // Blocks of whole groups of 8 columns, as even as possible.
  const std::size_t groups = (mm + 7) / 8;
  const std::size_t np = static_cast<std::size_t>(parts);
  E* c = out->data();
  (*run)(parts, [&](int p) {
    const std::size_t pp = static_cast<std::size_t>(p);
    // Boundaries fall on multiples of 8 columns. For m = 100 and 3 parts, groups = 13, and the
    // blocks are columns 0-31, 32-63 and 64-99. The last block is clipped to m.
    const std::size_t j0 = std::min(mm, groups * pp / np * 8);
    const std::size_t j1 = std::min(mm, groups * (pp + 1) / np * 8);
    // When there are more parts than groups, some blocks are empty and are skipped.
    if (j0 < j1) MulNTColumns<E>(nn, mm, kk, av.data(), bv.data(), c, j0, j1);
  });
  return out;
}

}  // namespace

MatrixPtr MulNT(const Matrix& a, const Matrix& b) {
  // The width comes from a's data: 32-bit data runs in float and anything else in double, and b is
  // converted to match.
  if (a.Data().BitSize() == 32) return MulNTOf<float>(a, b, 1, nullptr);
  return MulNTOf<double>(a, b, 1, nullptr);
}

MatrixPtr MulNT(const Matrix& a, const Matrix& b, int parts, const PartsRunner& run) {
  // The parallel path is used only when there are enough parts, enough work and enough columns;
  // otherwise it runs on the calling thread.
  if (a.Data().BitSize() == 32) return MulNTOf<float>(a, b, parts, &run);
  return MulNTOf<double>(a, b, parts, &run);
}

// ---------------------------------------------------------------------------------------------
// Callbacks.

template <Width E>
MatrixPtr Dense<E>::Apply(const ApplyFunc& fn) const {
  auto out = NewResult<E>(rows(), cols(), false);
  const int c = cols();
  E* y = out->data();
  // Row and column counters follow the row-major position, so no division is needed per element;
  // fn sees the value widened to double, and its result is narrowed to E.
  int r = 0;
  int col = 0;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    y[i] = static_cast<E>(fn(r, col, static_cast<double>(data_[i])));
    if (++col == c) {
      col = 0;
      ++r;
    }
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ApplyInPlace(const ApplyFunc& fn, const Matrix& a) {
  if (!SameDims(*this, a)) Stop("mat: incompatible matrix dimensions");
  // a's values are read at width E, converted if needed, and written into this matrix at the same
  // positions.
  List<E> src = OperandValues<E>(a);
  const int c = cols();
  int r = 0;
  int col = 0;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    data_[i] = static_cast<E>(fn(r, col, static_cast<double>(src[i])));
    if (++col == c) {
      col = 0;
      ++r;
    }
  }
  return self();
}

template <Width E>
MatrixPtr Dense<E>::ApplyWithAlpha(const ApplyAlphaFunc& fn,
                                   const std::vector<double>& alpha) const {
  auto out = NewResult<E>(rows(), cols(), false);
  const int c = cols();
  E* y = out->data();
  int r = 0;
  int col = 0;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    y[i] = static_cast<E>(fn(r, col, static_cast<double>(data_[i]), alpha));
    if (++col == c) {
      col = 0;
      ++r;
    }
  }
  return out;
}

template <Width E>
MatrixPtr Dense<E>::ApplyWithAlphaInPlace(const ApplyAlphaFunc& fn, const Matrix& a,
                                          const std::vector<double>& alpha) {
  if (!SameDims(*this, a)) Stop("mat: incompatible matrix dimensions");
  // a's elements are read at a's own width, widened.
  const auto* af = dynamic_cast<const Dense<float>*>(&a);
  const auto* ad = dynamic_cast<const Dense<double>*>(&a);
  const int c = cols();
  int r = 0;
  int col = 0;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    double v;
    if (af != nullptr) {
      v = static_cast<double>(af->values()[i]);
    } else if (ad != nullptr) {
      v = ad->values()[i];
    } else {
      // Tensors that are neither Dense width are read one element at a time by position.
      v = a.ScalarAt({r, col}).F64();
    }
    data_[i] = static_cast<E>(fn(r, col, v, alpha));
    if (++col == c) {
      col = 0;
      ++r;
    }
  }
  return self();
}

template <Width E>
void Dense<E>::DoNonZero(const DoNonZeroFunc& fn) const {
  const int r = rows();
  const int c = cols();
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      E v = data_[static_cast<std::size_t>(i) * c + j];
      // Values are visited in row-major order, and only those that compare unequal to zero; NaN
      // compares unequal, so it is passed to fn.
      if (v != 0) fn(i, j, static_cast<double>(v));
    }
  }
}

template <Width E>
void Dense<E>::DoVecNonZero(const DoVecNonZeroFunc& fn) const {
  if (!IsVectorShape(rows(), cols())) Stop(kExpectedVector);
  for (std::size_t i = 0; i < data_.size(); ++i) {
    // fn receives the position in the value list, whatever the vector's orientation.
    if (data_[i] != 0) fn(static_cast<int>(i), static_cast<double>(data_[i]));
  }
}

template <Width E>
MatrixPtr Dense<E>::ClipInPlace(double min, double max) {
  // The bounds are narrowed to E, so clipping to (0, 1) turns -2 into 0 and 3 into 1.
  if (min > max) Stop("mat: cannot clip values with max < min");
  const E lo = static_cast<E>(min);
  const E hi = static_cast<E>(max);
  for (E& v : data_) {
    if (v < lo) {
      v = lo;
    } else if (v > hi) {
      v = hi;
    }
  }
  return self();
}

// ---------------------------------------------------------------------------------------------
// Instantiations.

template class Dense<float>;
// Both widths are instantiated here, so the member templates defined in this file can be linked
// from other files.
template class Dense<double>;

// The free function templates are not members of Dense, so each one must be instantiated
// separately for each width.
#define MIREL_MAT_INSTANTIATE(E)                                                             \
  template DensePtr<E> NewDense<E>(const std::vector<OptionsFunc>&);                         \
  template common::Result<DensePtr<E>> TryNewDense<E>(const std::vector<OptionsFunc>&);      \
  template DensePtr<E> Scalar<E>(E, const std::vector<OptionsFunc>&);                        \
  template DensePtr<E> ConcatV<E>(const std::vector<MatrixPtr>&);                            \
  template DensePtr<E> Stack<E>(const std::vector<MatrixPtr>&);                              \
  template float_::List<E> InitializeMatrix<E>(int, int, const std::function<E(int, int)>&); \
  template float_::List<E> Data<E>(const Tensor&);

// One expansion for each supported width.
MIREL_MAT_INSTANTIATE(float)
MIREL_MAT_INSTANTIATE(double)

#undef MIREL_MAT_INSTANTIATE

}  // namespace mirel::mat
