/*
 * Implements the forward and gradient rules of the row operators. Each Forward reads its operand
 * values with ValueOf, checks their shapes and builds a new matrix. Each Backward checks the
 * incoming gradient's shape and, on success, calls AccGrad with that operand's share on every
 * operand that NeedsGrad. Width-generic helpers in the anonymous namespace do the element work,
 * and ByWidth picks their float or double instantiation from a matrix's bit size. Shape errors
 * found in Forward stop the program, while most found in Backward return IncompatibleDimensions.
 * RowSoftmax keeps its output y for Backward, so its Forward must run first.
 */
#include "mirel/mat/gradfn/rows.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include "common/fatal.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/kernels.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::gradfn {
namespace {

using float_::List;

// Shape mismatches found while building a value end the program here rather than becoming a
// returned status.
[[noreturn]] void StopDims() { common::Panic("fn: matrices have incompatible dimensions"); }

// Calls f with a value of the matrix's element type (0.0f or 0.0) to pick the width.
template <typename F>
decltype(auto) ByWidth(const Matrix& m, F&& f) {
  // A bit size of 32 selects float; every other size takes the double path.
  if (m.Data().BitSize() == 32) return f(0.0f);
  return f(0.0);
}

template <Width E>
DensePtr<E> NewUninitialized(int rows, int cols) {
  // Both factors are widened before multiplying, so rows * cols cannot overflow int; for example,
  // 50000 x 50000 is 2.5e9 elements, which is past the int range.
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  return NewDense<E>(WithShape(rows, cols), WithBacking(List<E>::Uninitialized(n)));
}

template <Width E>
DensePtr<E> NewZeros(int rows, int cols) {
  // The size rule is the same as in NewUninitialized; RowShare relies on the share starting at
  // zero everywhere outside the row it fills.
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  return NewDense<E>(WithShape(rows, cols), WithBacking(List<E>(n)));
}

// Sums a row the way the sum of a freshly made vector with the same values comes out. One form of
// the sum kernel starts its order at the first 16-byte boundary, so a row that does not start on
// one is summed from an aligned copy.
template <Width E>
class RowSummer {
 public:
  // width_ is the longest row this summer may be given: the scratch list is made once at that
  // size, on the first misaligned row, and is then reused for later rows.
  explicit RowSummer(std::size_t width) : width_(width) {}
  E operator()(std::span<const E> row) {
    if (reinterpret_cast<std::uintptr_t>(row.data()) % 16 == 0) return Kernels<E>::Sum(row);
    if (scratch_.is_nil()) scratch_ = List<E>::Uninitialized(width_);
    // Only row.size() values are copied and summed, so a shorter row reuses the same scratch.
    std::memcpy(scratch_.data(), row.data(), row.size() * sizeof(E));
    return Kernels<E>::Sum(scratch_.span().first(row.size()));
  }

 private:
  std::size_t width_;
  List<E> scratch_;
};

// The largest value of a non-empty row (the first one among equals), as the vector softmax finds
// it.
template <Width E>
E MaxOf(std::span<const E> v) {
  E m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (m < v[i]) m = v[i];
  }
  return m;
}

// A share of d values at width E, shaped like `like`.
template <Width E>
MatrixPtr ShareLike(const Matrix& like, List<E> values) {
  // values must hold like.Rows() * like.Cols() elements and is moved into the new matrix.
  return NewDense<E>(WithShape(like.Rows(), like.Cols()), WithBacking(std::move(values)));
}

// --- RowAffine

template <Width E>
void AddToRows(Matrix& y, const Matrix& b) {
  // Overwrites each row of y in place with row + b, passing the row as both the input and the
  // output of Add; b must hold y.Cols() values, which RowAffine::Forward checks.
  const List<E> yv = Data<E>(y);
  const List<E> bv = Data<E>(b);
  const std::size_t m = static_cast<std::size_t>(y.Cols());
  for (int i = 0; i < y.Rows(); ++i) {
    const std::span<E> row = yv.span().subspan(static_cast<std::size_t>(i) * m, m);
    Kernels<E>::Add(row, bv.span(), row);
  }
}

// The bias share is the column sums of g, accumulated row by row into a zeroed list; for example,
// rows [1, 2, 3] and [4, 5, 6] give [5, 7, 9], shaped like b.
template <Width E>
MatrixPtr SumOfRows(const Matrix& g, const Matrix& like) {
  const List<E> gv = Data<E>(g);
  const std::size_t m = static_cast<std::size_t>(g.Cols());
  List<E> acc(m);
  for (int i = 0; i < g.Rows(); ++i) {
    Kernels<E>::Add(acc.span(), gv.span().subspan(static_cast<std::size_t>(i) * m, m), acc.span());
  }
  return ShareLike<E>(like, std::move(acc));
}

// --- RowSoftmax

template <Width E>
MatrixPtr SoftmaxRows(const Matrix& x) {
  // For each row, subtracts the row maximum, exponentiates, then scales by the reciprocal of the
  // sum. For example, [1, 2] becomes [-1, 0], then [0.368, 1] with sum 1.368, giving [0.269,
  // 0.731].
  const int n = x.Rows();
  const std::size_t d = static_cast<std::size_t>(x.Cols());
  const List<E> xv = Data<E>(x);
  DensePtr<E> y = NewUninitialized<E>(n, x.Cols());
  // With no columns there is nothing to compute, and MaxOf would otherwise read an empty row; the
  // n x 0 result has no elements.
  if (d == 0) return y;
  RowSummer<E> sum(d);
  for (int i = 0; i < n; ++i) {
    const std::span<const E> xi = xv.span().subspan(static_cast<std::size_t>(i) * d, d);
    const std::span<E> yi = y->values().span().subspan(static_cast<std::size_t>(i) * d, d);
    // After the shift every value is at most 0, so no exp overflows, and the sum includes exp(0)
    // for the maximum.
    Kernels<E>::AddConst(-MaxOf<E>(xi), xi, yi);
    Kernels<E>::Exp(yi, yi);
    // The sum goes through RowSummer so it matches the vector softmax for the same values; the
    // reciprocal is formed in double and rounded to E once before scaling.
    const double s = static_cast<double>(sum(yi));
    Kernels<E>::MulConst(static_cast<E>(1 / s), yi, yi);
  }
  return y;
}

// In each row, the share of element j is y_j (g_j - dot), where dot is the row's sum of g times y,
// all worked in double. For example, y = [0.25, 0.75] and g = [1, 0] give dot = 0.25 and shares
// [0.1875, -0.1875].
template <Width E>
MatrixPtr SoftmaxRowsGrad(const Matrix& y, const Matrix& g) {
  const std::size_t d = static_cast<std::size_t>(y.Cols());
  const List<E> yv = Data<E>(y);
  const List<E> gv = Data<E>(g);
  List<E> out = List<E>::Uninitialized(yv.size());
  for (int i = 0; i < y.Rows(); ++i) {
    const std::size_t o = static_cast<std::size_t>(i) * d;
    double dot = 0;
    for (std::size_t j = 0; j < d; ++j) {
      dot += static_cast<double>(gv[o + j]) * static_cast<double>(yv[o + j]);
    }
    for (std::size_t j = 0; j < d; ++j) {
      out[o + j] = static_cast<E>(static_cast<double>(yv[o + j]) *
                                  (static_cast<double>(gv[o + j]) - dot));
    }
  }
  return ShareLike<E>(y, std::move(out));
}

// --- RowLayerNorm

template <Width E>
MatrixPtr LayerNormRows(const Matrix& x, const Matrix& w, const Matrix& b, double eps) {
  // Worked example: x = [1, 3] with eps 0 gives mean 2, deviation [-1, 1], variance 1 and stddev
  // 1, so y = [b0 - w0, w1 + b1].
  const int n = x.Rows();
  const int dn = x.Cols();
  const std::size_t d = static_cast<std::size_t>(dn);
  const List<E> xv = Data<E>(x);
  const List<E> wv = Data<E>(w);
  const List<E> bv = Data<E>(b);
  DensePtr<E> y = NewUninitialized<E>(n, dn);
  // An empty row would divide by a zero count, so the n x 0 result is returned as is.
  if (d == 0) return y;
  // The layer's steps for one vector, each rounded to the element width as there: the mean and
  // the variance are sums times the reciprocal of the count, the deviation divides by the standard
  // deviation as a product with its reciprocal.
  const E inv_count = static_cast<E>(1.0 / static_cast<double>(dn));
  const E e = static_cast<E>(eps);
  // One buffer holds the squared deviations and is reused for every row.
  List<E> square = List<E>::Uninitialized(d);
  RowSummer<E> sum(d);
  for (int i = 0; i < n; ++i) {
    const std::span<const E> xi = xv.span().subspan(static_cast<std::size_t>(i) * d, d);
    const std::span<E> yi = y->values().span().subspan(static_cast<std::size_t>(i) * d, d);
    // The mean goes through RowSummer because rows of x after the first need not start on a
    // 16-byte boundary.
    const E mean = sum(xi) * inv_count;
    Kernels<E>::AddConst(-mean, xi, yi);  // the deviation
    for (std::size_t j = 0; j < d; ++j) square[j] = yi[j] * yi[j];
    const E variance = Kernels<E>::Sum(square.span()) * inv_count;
    const E stddev = std::sqrt(variance + e);
    Kernels<E>::MulConst(static_cast<E>(1.0 / static_cast<double>(stddev)), yi, yi);
    // Scales by w element-wise, then adds b; both hold d values, which CheckLayerNormOperands
    // ensures.
    for (std::size_t j = 0; j < d; ++j) yi[j] = yi[j] * wv[j];
    Kernels<E>::Add(yi, bv.span(), yi);
  }
  return y;
}

// The three gradient shares from one RowLayerNorm backward pass, each shaped like its operand.
struct LayerNormShares {
  MatrixPtr x;
  MatrixPtr w;
  MatrixPtr b;
};

// Works entirely in double and recomputes each row's mean and variance from x instead of keeping
// them from Forward. With xhat the normalized row and gxhat = g * w, the x share of element j is
// inv * (gxhat_j - mean(gxhat) - xhat_j * mean(gxhat * xhat)); the w share sums g * xhat and the b
// share sums g over all rows.
template <Width E>
LayerNormShares LayerNormRowsGrad(const Matrix& x, const Matrix& w, const Matrix& b, double eps,
                                  const Matrix& g) {
  const int n = x.Rows();
  const std::size_t d = static_cast<std::size_t>(x.Cols());
  const List<E> xv = Data<E>(x);
  const List<E> wv = Data<E>(w);
  const List<E> gv = Data<E>(g);
  List<E> gx = List<E>::Uninitialized(xv.size());
  // gw and gb accumulate across every row, so they are declared outside the row loop and rounded
  // to E only after it.
  std::vector<double> gw(d, 0.0);
  std::vector<double> gb(d, 0.0);
  std::vector<double> xhat(d);
  std::vector<double> gxhat(d);
  const double count = static_cast<double>(d);
  // The d > 0 test skips every row when there are no columns, which would otherwise divide by a
  // zero count; gx is then empty.
  for (int i = 0; i < n && d > 0; ++i) {
    const std::size_t o = static_cast<std::size_t>(i) * d;
    double mean = 0;
    for (std::size_t j = 0; j < d; ++j) mean += static_cast<double>(xv[o + j]);
    mean /= count;
    double variance = 0;
    for (std::size_t j = 0; j < d; ++j) {
      const double dev = static_cast<double>(xv[o + j]) - mean;
      variance += dev * dev;
    }
    variance /= count;
    const double inv = 1.0 / std::sqrt(variance + eps);
    double mean_gxhat = 0;
    double mean_gxhat_xhat = 0;
    for (std::size_t j = 0; j < d; ++j) {
      const double gj = static_cast<double>(gv[o + j]);
      xhat[j] = (static_cast<double>(xv[o + j]) - mean) * inv;
      gxhat[j] = gj * static_cast<double>(wv[j]);
      gw[j] += gj * xhat[j];
      gb[j] += gj;
      mean_gxhat += gxhat[j];
      mean_gxhat_xhat += gxhat[j] * xhat[j];
    }
    mean_gxhat /= count;
    mean_gxhat_xhat /= count;
    for (std::size_t j = 0; j < d; ++j) {
      gx[o + j] = static_cast<E>(inv * (gxhat[j] - mean_gxhat - xhat[j] * mean_gxhat_xhat));
    }
  }
  List<E> gwv = List<E>::Uninitialized(d);
  List<E> gbv = List<E>::Uninitialized(d);
  for (std::size_t j = 0; j < d; ++j) {
    gwv[j] = static_cast<E>(gw[j]);
    gbv[j] = static_cast<E>(gb[j]);
  }
  return {ShareLike<E>(x, std::move(gx)), ShareLike<E>(w, std::move(gwv)),
          ShareLike<E>(b, std::move(gbv))};
}

// --- ConcatCols

template <Width E>
MatrixPtr ConcatColumns(const std::vector<MatrixPtr>& values) {
  // values must not be empty, which ConcatCols::Forward checks; the row count comes from the first
  // operand, and any operand with a different count stops the program.
  const int n = values.front()->Rows();
  int total = 0;
  for (const MatrixPtr& v : values) {
    if (v->Rows() != n) StopDims();
    total += v->Cols();
  }
  // The output width is the sum of the column counts; for example, a 2 x 1 matrix a and a 2 x 2
  // matrix b give a 2 x 3 matrix whose row i is [a_i0, b_i0, b_i1].
  DensePtr<E> y = NewUninitialized<E>(n, total);
  const std::size_t stride = static_cast<std::size_t>(total);
  std::size_t offset = 0;
  for (const MatrixPtr& v : values) {
    const List<E> src = Data<E>(*v);
    const std::size_t k = static_cast<std::size_t>(v->Cols());
    // Operands with zero columns add nothing, so memcpy is not called for them.
    if (k > 0) {
      for (int i = 0; i < n; ++i) {
        // Row i of the operand lands at columns [offset, offset + k) of output row i; in the
        // example, offset is 0 for a and 1 for b.
        std::memcpy(y->data() + static_cast<std::size_t>(i) * stride + offset,
                    src.data() + static_cast<std::size_t>(i) * k, k * sizeof(E));
      }
    }
    offset += k;
  }
  return y;
}

// --- RowView

template <Width E>
MatrixPtr RowShare(const Matrix& x, int row, const Matrix& g) {
  // Builds RowView's gradient share: zeros shaped like x, except row `row`, which receives the
  // x.Cols() values of g in order, whatever g's shape.
  const std::size_t k = static_cast<std::size_t>(x.Cols());
  DensePtr<E> share = NewZeros<E>(x.Rows(), x.Cols());
  const List<E> gv = Data<E>(g);
  if (k > 0) std::memcpy(share->data() + static_cast<std::size_t>(row) * k, gv.data(), k * sizeof(E));
  return share;
}

}  // namespace

// --- RowAffine

common::Result<TensorPtr> RowAffine::Forward() {
  const MatrixPtr vx = ValueOf(x);
  const MatrixPtr vw = ValueOf(w);
  // x is n x k and w is m x k, so their column counts must agree for x times w transposed.
  if (vx->Cols() != vw->Cols()) StopDims();
  MatrixPtr y = run ? MulNT(*vx, *vw, parts, run) : MulNT(*vx, *vw);
  if (b != nullptr) {
    const MatrixPtr vb = ValueOf(b);
    // b must be a vector of m values, one per output column; it is added to every row in y's
    // width.
    if (vb->Size() != vw->Rows() || !IsVector(*vb)) StopDims();
    ByWidth(*y, [&](auto e) { AddToRows<decltype(e)>(*y, *vb); });
  }
  return TensorPtr(std::move(y));
}

common::Status RowAffine::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  const MatrixPtr vw = ValueOf(w);
  // g must be n x m, the shape Forward produced.
  if (g->Rows() != vx->Rows() || g->Cols() != vw->Rows()) return IncompatibleDimensions();
  // The two products are the expensive part: x's share is computed on a thread of its own.
  std::thread beside;
  // The share of x is g times w (n x m times m x k). The lambda captures local matrices by
  // reference, so it must be joined before they go out of scope.
  if (NeedsGrad(x)) beside = std::thread([&] { x->AccGrad(*g->Mul(*vw)); });
  // The share of w is g transposed times x (m x n times n x k).
  if (NeedsGrad(w)) w->AccGrad(*g->T()->Mul(*vx));
  if (NeedsGrad(b)) {
    const MatrixPtr vb = ValueOf(b);
    b->AccGrad(*ByWidth(*vb, [&](auto e) { return SumOfRows<decltype(e)>(*g, *vb); }));
  }
  // Joining waits for the share of x and keeps the std::thread from being destroyed while still
  // joinable, which would terminate the program.
  if (beside.joinable()) beside.join();
  return common::OkStatus();
}

// --- Transpose

common::Result<TensorPtr> Transpose::Forward() { return TensorPtr(ValueOf(x)->T()); }

common::Status Transpose::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  // g must have the shape of x transposed; its own transpose is the share of x.
  if (g->Rows() != vx->Cols() || g->Cols() != vx->Rows()) return IncompatibleDimensions();
  if (NeedsGrad(x)) x->AccGrad(*g->T());
  return common::OkStatus();
}

// --- RowSoftmax

common::Result<TensorPtr> RowSoftmax::Forward() {
  const MatrixPtr vx = ValueOf(x);
  // The output is kept so Backward can use it instead of recomputing the softmax.
  y = ByWidth(*vx, [&](auto e) { return SoftmaxRows<decltype(e)>(*vx); });
  return TensorPtr(y);
}

common::Status RowSoftmax::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  // A Backward that runs before any Forward has no y to work from, so it fails with an error
  // status.
  if (y == nullptr) return common::Error("fn: RowSoftmax: the gradient comes before the value");
  if (!SameDims(*y, *g)) return IncompatibleDimensions();
  if (NeedsGrad(x)) {
    x->AccGrad(*ByWidth(*y, [&](auto e) { return SoftmaxRowsGrad<decltype(e)>(*y, *g); }));
  }
  return common::OkStatus();
}

// --- RowLayerNorm

namespace {

void CheckLayerNormOperands(const Matrix& x, const Matrix& w, const Matrix& b) {
  // w and b must each be vectors with one value per column of x; anything else stops the program.
  if (w.Size() != x.Cols() || b.Size() != x.Cols() || !IsVector(w) || !IsVector(b)) StopDims();
}

}  // namespace

common::Result<TensorPtr> RowLayerNorm::Forward() {
  const MatrixPtr vx = ValueOf(x);
  const MatrixPtr vw = ValueOf(w);
  const MatrixPtr vb = ValueOf(b);
  CheckLayerNormOperands(*vx, *vw, *vb);
  // eps is passed on as a double and rounded to the value's width inside LayerNormRows.
  const double e = ScalarOf(eps);
  return TensorPtr(
      ByWidth(*vx, [&](auto t) { return LayerNormRows<decltype(t)>(*vx, *vw, *vb, e); }));
}

common::Status RowLayerNorm::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  const MatrixPtr vw = ValueOf(w);
  const MatrixPtr vb = ValueOf(b);
  if (!SameDims(*vx, *g)) return IncompatibleDimensions();
  CheckLayerNormOperands(*vx, *vw, *vb);
  // If no operand needs a gradient, the shares are not computed at all.
  if (!NeedsGrad(x) && !NeedsGrad(w) && !NeedsGrad(b)) return common::OkStatus();
  // The eps read here has the value's width, as in the forward computation.
  const double e = ByWidth(*vx, [&](auto t) {
    // For example, for 32-bit values eps goes to float and back, so 1e-5 becomes the nearest float
    // value rather than the double 1e-5.
    return static_cast<double>(static_cast<decltype(t)>(ScalarOf(eps)));
  });
  // A single call computes all three shares; only those whose operand NeedsGrad are passed on.
  const LayerNormShares s = ByWidth(
      *vx, [&](auto t) { return LayerNormRowsGrad<decltype(t)>(*vx, *vw, *vb, e, *g); });
  if (NeedsGrad(x)) x->AccGrad(*s.x);
  if (NeedsGrad(w)) w->AccGrad(*s.w);
  if (NeedsGrad(b)) b->AccGrad(*s.b);
  return common::OkStatus();
}

// --- ConcatCols

common::Result<TensorPtr> ConcatCols::Forward() {
  // An empty list has no first operand to take the width and row count from.
  if (xs.empty()) return common::Error("fn: no matrices to concatenate");
  std::vector<MatrixPtr> values;
  values.reserve(xs.size());
  for (const TensorPtr& t : xs) values.push_back(ValueOf(t));
  return TensorPtr(
      ByWidth(*values.front(), [&](auto e) { return ConcatColumns<decltype(e)>(values); }));
}

common::Status ConcatCols::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  std::vector<MatrixPtr> values;
  values.reserve(xs.size());
  int total = 0;
  for (const TensorPtr& t : xs) {
    values.push_back(ValueOf(t));
    total += values.back()->Cols();
    // Every operand must have the row count of g, and their column counts must add up to that of
    // g.
    if (values.back()->Rows() != g->Rows()) return IncompatibleDimensions();
  }
  if (g->Cols() != total) return IncompatibleDimensions();
  int offset = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const int k = values[i]->Cols();
    // The share of operand i is the columns of g from offset to offset + k over all rows, the
    // block Forward copied it into.
    if (NeedsGrad(xs[i])) xs[i]->AccGrad(*g->Slice(0, offset, g->Rows(), offset + k));
    offset += k;
  }
  return common::OkStatus();
}

// --- RowView

common::Result<TensorPtr> RowView::Forward() {
  const MatrixPtr vx = ValueOf(x);
  // An out-of-range i stops the program here and in Backward.
  if (i < 0 || i >= vx->Rows()) common::Panic("fn: row out of range");
  // The row is copied out and reshaped into a Cols() x 1 column.
  return TensorPtr(vx->ExtractRow(i)->ReshapeInPlace({vx->Cols(), 1}));
}

common::Status RowView::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  if (i < 0 || i >= vx->Rows()) common::Panic("fn: row out of range");
  // Any g with x.Cols() elements is accepted, whether it is a column or a row.
  if (g->Size() != vx->Cols()) return IncompatibleDimensions();
  if (NeedsGrad(x)) {
    x->AccGrad(*ByWidth(*vx, [&](auto e) { return RowShare<decltype(e)>(*vx, i, *g); }));
  }
  return common::OkStatus();
}

// --- Constructors

std::shared_ptr<RowAffine> NewRowAffine(TensorPtr b, TensorPtr w, TensorPtr x) {
  // The operands come in the order b, w, x, matching the RowAffine constructor, whereas
  // NewRowLayerNorm takes x, w, b.
  return std::make_shared<RowAffine>(std::move(b), std::move(w), std::move(x));
}
std::shared_ptr<Transpose> NewTranspose(TensorPtr x) {
  return std::make_shared<Transpose>(std::move(x));
}
std::shared_ptr<RowSoftmax> NewRowSoftmax(TensorPtr x) {
  return std::make_shared<RowSoftmax>(std::move(x));
}
std::shared_ptr<RowLayerNorm> NewRowLayerNorm(TensorPtr x, TensorPtr w, TensorPtr b,
                                              TensorPtr eps) {
  return std::make_shared<RowLayerNorm>(std::move(x), std::move(w), std::move(b), std::move(eps));
}
std::shared_ptr<ConcatCols> NewConcatCols(std::vector<TensorPtr> xs) {
  return std::make_shared<ConcatCols>(std::move(xs));
}
std::shared_ptr<RowView> NewRowView(TensorPtr x, int i) {
  return std::make_shared<RowView>(std::move(x), i);
}

}  // namespace mirel::mat::gradfn
