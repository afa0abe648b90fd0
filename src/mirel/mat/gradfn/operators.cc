/*
 * Forward and backward rules for each differentiable operator. Forward reads operand values
 * through ValueOf or ScalarOf and builds a new matrix. Backward takes the gradient gy of that
 * value, checks its shape against the operands, and passes each operand that needs a gradient its
 * share through AccGrad. Concat, Softmax and SparseMax keep state in Forward (ySize, y) that
 * Backward reads, so Forward must run first on the same object. Mul, MulT and Affine compute their
 * operands' shares on separate threads and join them before returning.
 */
#include "mirel/mat/gradfn/operators.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/scalar_funcs.h"

namespace mirel::mat::gradfn {
namespace {

// Runs gradient shares beside the caller; Wait returns once every started task has ended.
class TaskGroup {
 public:
  // Each Go starts one std::thread at once; nothing limits how many run together.
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joining here matters: destroying a std::thread that is still joinable ends the program.
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
  void Wait() {
    // After Wait the group is empty, so it can be reused or destroyed safely.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

common::Error NotCompatibleSize() { return common::Error("fn: matrices with not compatible size"); }

// The transpose of w times g, computed the cheap way when g is a column.
MatrixPtr TransposedTimes(const Matrix& w, const Matrix& g) {
  // When g is a column, MulT gives wᵀg without building the transpose of w.
  if (g.Cols() == 1) return w.MulT(g);
  return w.T()->Mul(g);
}

// A column of the given 64-bit values at the width of `like`.
MatrixPtr ColumnLike(const Matrix& like, std::vector<double> values) {
  // The values are laid out as one column, so callers must pass them in the element order of
  // `like`.
  return like.NewMatrix({WithBacking(std::move(values))});
}

template <Width E>
MatrixPtr SoftmaxJacobian(const Matrix& y) {
  const float_::List<E> v = Data<E>(y);
  const int n = static_cast<int>(v.size());
  // J[r][c] = y_r(δ_rc − y_c). For y = (0.25, 0.75): diagonal 0.25·0.75 = 0.1875, off-diagonal
  // −0.1875. J is symmetric, so J·g also equals Jᵀ·g.
  float_::List<E> j = InitializeMatrix<E>(n, n, [&v](int r, int c) -> E {
    if (r == c) return v[r] * (E(1) - v[r]);
    return -v[r] * v[c];
  });
  return NewDense<E>(WithShape(n, n), WithBacking(std::move(j)));
}

}  // namespace

// --- Add

common::Result<TensorPtr> Add::Forward() { return TensorPtr(ValueOf(x1)->Add(*ValueOf(x2))); }

common::Status Add::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  if (NeedsGrad(x1)) {
    // The shape check runs only for operands that need a gradient; with neither needing one, any g
    // is accepted.
    if (!SameDims(*ValueOf(x1), *g)) return IncompatibleDimensions();
    x1->AccGrad(*g);
  }
  if (NeedsGrad(x2)) {
    if (!SameDims(*ValueOf(x2), *g)) return IncompatibleDimensions();
    x2->AccGrad(*g);
  }
  return common::OkStatus();
}

// --- AddScalar, SubScalar, ProdScalar, DivScalar

common::Result<TensorPtr> AddScalar::Forward() {
  return TensorPtr(ValueOf(x1)->AddScalar(ScalarOf(x2)));
}

common::Status AddScalar::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  // Unlike Add, this check runs before NeedsGrad, so a wrong-shaped g is rejected even when no
  // share is needed.
  if (!SameDims(*ValueOf(x1), *g)) return IncompatibleDimensions();
  if (NeedsGrad(x1)) x1->AccGrad(*g);
  // The scalar touches every element, so its share is the sum of all of g, as a 1 x 1 matrix.
  if (NeedsGrad(x2)) x2->AccGrad(*g->Sum());
  return common::OkStatus();
}

common::Result<TensorPtr> SubScalar::Forward() {
  return TensorPtr(ValueOf(x1)->SubScalar(ScalarOf(x2)));
}

common::Status SubScalar::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  if (!SameDims(*ValueOf(x1), *g)) return IncompatibleDimensions();
  if (NeedsGrad(x1)) x1->AccGrad(*g);
  // d(x1 − s)/ds = −1, so the scalar's share is −sum(g).
  if (NeedsGrad(x2)) x2->AccGrad(*g->ProdScalar(-1.0)->Sum());
  return common::OkStatus();
}

common::Result<TensorPtr> ProdScalar::Forward() {
  return TensorPtr(ValueOf(x1)->ProdScalar(ScalarOf(x2)));
}

common::Status ProdScalar::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr v1 = ValueOf(x1);
  if (!SameDims(*v1, *g)) return IncompatibleDimensions();
  if (NeedsGrad(x1)) x1->AccGrad(*g->ProdScalar(ScalarOf(x2)));
  // The scalar's share is sum(g ∘ x1): for x1 = (2, 4), g = (1, 1) it is 6.
  if (NeedsGrad(x2)) x2->AccGrad(*g->Prod(*v1)->Sum());
  return common::OkStatus();
}

common::Result<TensorPtr> DivScalar::Forward() {
  return TensorPtr(ValueOf(x1)->ProdScalar(1.0 / ScalarOf(x2)));
}

common::Status DivScalar::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr v1 = ValueOf(x1);
  if (!SameDims(*v1, *g)) common::Panic("fn: matrices have incompatible dimensions");
  const double s = ScalarOf(x2);
  // For x1 = (2, 4), s = 2, g = (1, 1): x1's share is (0.5, 0.5), and s's share is sum(g ∘ x1 ·
  // −1/4) = −1.5.
  if (NeedsGrad(x1)) x1->AccGrad(*g->ProdScalar(1.0 / s));
  if (NeedsGrad(x2)) x2->AccGrad(*g->Prod(*v1->ProdScalar(-1.0 / (s * s)))->Sum());
  return common::OkStatus();
}

// --- Prod (and Square), Max

common::Result<TensorPtr> Prod::Forward() { return TensorPtr(ValueOf(x1)->Prod(*ValueOf(x2))); }

common::Status Prod::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr v1 = ValueOf(x1);
  const MatrixPtr v2 = ValueOf(x2);
  // Both operands must match g, which also requires them to match each other.
  if (!SameDims(*v1, *g) || !SameDims(*v2, *g)) return IncompatibleDimensions();
  // Each operand's share is g times the other operand. For Square both operands are the same
  // tensor, so it gets v∘g twice, i.e. 2·x·g.
  if (NeedsGrad(x1)) x1->AccGrad(*v2->Prod(*g));
  if (NeedsGrad(x2)) x2->AccGrad(*v1->Prod(*g));
  return common::OkStatus();
}

common::Result<TensorPtr> Max::Forward() { return TensorPtr(ValueOf(x1)->Maximum(*ValueOf(x2))); }

common::Status Max::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr v1 = ValueOf(x1);
  const MatrixPtr v2 = ValueOf(x2);
  if (!SameDims(*v1, *g) || !SameDims(*v2, *g)) return IncompatibleDimensions();
  const float_::List<double> gv = g->Data().F64();
  const float_::List<double> a = v1->Data().F64();
  const float_::List<double> b = v2->Data().F64();
  const std::size_t n = gv.size();
  std::vector<double> d1(n, 0.0);
  std::vector<double> d2(n, 0.0);
  // On a tie (a[i] == b[i]) neither operand receives that element of g.
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] > b[i]) d1[i] = gv[i];
    if (b[i] > a[i]) d2[i] = gv[i];
  }
  if (NeedsGrad(x1)) x1->AccGrad(*ColumnLike(*v1, std::move(d1)));
  if (NeedsGrad(x2)) x2->AccGrad(*ColumnLike(*v1, std::move(d2)));
  return common::OkStatus();
}

// --- Mul, MulT, Affine

common::Result<TensorPtr> Mul::Forward() { return TensorPtr(ValueOf(x1)->Mul(*ValueOf(x2))); }

common::Status Mul::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr v1 = ValueOf(x1);
  const MatrixPtr v2 = ValueOf(x2);
  // For y = x1·x2 of shape (x1 rows) x (x2 cols), g must have that shape; inner dimensions are not
  // checked here.
  if (v1->Rows() != g->Rows() || v2->Cols() != g->Cols()) return NotCompatibleSize();
  TaskGroup tasks;
  // Share of x1 is g·x2ᵀ.
  if (NeedsGrad(x1)) tasks.Go([&] { x1->AccGrad(*g->Mul(*v2->T())); });
  // Share of x2 is x1ᵀ·g.
  if (NeedsGrad(x2)) tasks.Go([&] { x2->AccGrad(*TransposedTimes(*v1, *g)); });
  // The tasks capture g, v1 and v2 by reference, so they must finish before this frame returns.
  tasks.Wait();
  return common::OkStatus();
}

common::Result<TensorPtr> MulT::Forward() { return TensorPtr(ValueOf(x1)->MulT(*ValueOf(x2))); }

common::Status MulT::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  // Every value of this operator is a column; so must its gradient be.
  if (g->Cols() != 1) return NotCompatibleSize();
  const MatrixPtr v1 = ValueOf(x1);
  const MatrixPtr v2 = ValueOf(x2);
  TaskGroup tasks;
  // With y = x1ᵀ·x2, the share of x1 is (g·x2ᵀ)ᵀ = x2·gᵀ and the share of x2 is x1·g.
  if (NeedsGrad(x1)) tasks.Go([&] { x1->AccGrad(*g->Mul(*v2->T())->T()); });
  if (NeedsGrad(x2)) tasks.Go([&] { x2->AccGrad(*v1->Mul(*g)); });
  tasks.Wait();
  return common::OkStatus();
}

// The order b, w1, x1, then w, x, w, x, … is the field order promised by Operands.
std::vector<TensorPtr> Affine::Operands() const {
  std::vector<TensorPtr> out;
  out.reserve(3 + wxPairs.size());
  out.push_back(b);
  out.push_back(w1);
  out.push_back(x1);
  out.insert(out.end(), wxPairs.begin(), wxPairs.end());
  return out;
}

common::Result<TensorPtr> Affine::Forward() {
  // Computes w1·x1 + b, then adds each further w·x product in place into the same result matrix.
  MatrixPtr y = ValueOf(w1)->Mul(*ValueOf(x1));
  y->AddInPlace(*ValueOf(b));
  // `i + 1 < size` stops at the last complete pair, so a trailing single entry is never read.
  for (std::size_t i = 0; i + 1 < wxPairs.size(); i += 2) {
    y->AddInPlace(*ValueOf(wxPairs[i])->Mul(*ValueOf(wxPairs[i + 1])));
  }
  return TensorPtr(std::move(y));
}

common::Status Affine::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  if (NeedsGrad(b)) {
    if (!SameDims(*ValueOf(b), *g)) return IncompatibleDimensions();
    // The bias takes g unchanged, since it is added once to the whole result.
    b->AccGrad(*g);
  }
  TaskGroup tasks;
  auto pair = [&](const TensorPtr& w, const TensorPtr& x) {
    const MatrixPtr vw = ValueOf(w);
    const MatrixPtr vx = ValueOf(x);
    // Every product w·x must have g's shape; a mismatch stops the program instead of returning an
    // error.
    if (vw->Rows() != g->Rows() || vx->Cols() != g->Cols()) {
      common::Panic("fn: matrices have incompatible dimensions");
    }
    // These tasks copy the tensor, value and g pointers, while `tasks` itself is captured by
    // reference from the enclosing frame and joined below.
    if (NeedsGrad(w)) tasks.Go([w, vx, g] { w->AccGrad(*g->Mul(*vx->T())); });
    if (NeedsGrad(x)) tasks.Go([x, vw, g] { x->AccGrad(*TransposedTimes(*vw, *g)); });
  };
  pair(w1, x1);
  for (std::size_t i = 0; i + 1 < wxPairs.size(); i += 2) pair(wxPairs[i], wxPairs[i + 1]);
  // All pairs' threads run together and are joined only here, so one Backward may have up to two
  // threads per pair running at once.
  tasks.Wait();
  return common::OkStatus();
}

// --- At, AppendRows, Concat, Stack, Copy

common::Result<TensorPtr> At::Forward() { return ValueOf(x)->At(indices); }

common::Status At::Backward(const TensorPtr& gy) {
  if (NeedsGrad(x)) {
    // The share is zero everywhere except at the selected indices, where gy is written.
    MatrixPtr share = ValueOf(x)->ZerosLike();
    share->SetAt(*gy, indices);
    x->AccGrad(*share);
  }
  return common::OkStatus();
}

std::vector<TensorPtr> AppendRows::Operands() const {
  std::vector<TensorPtr> out;
  out.reserve(1 + vs.size());
  out.push_back(x);
  out.insert(out.end(), vs.begin(), vs.end());
  return out;
}

common::Result<TensorPtr> AppendRows::Forward() {
  std::vector<MatrixPtr> rows;
  rows.reserve(vs.size());
  for (const TensorPtr& v : vs) rows.push_back(ValueOf(v));
  return TensorPtr(ValueOf(x)->AppendRows(rows));
}

common::Status AppendRows::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  // g must have x's rows plus one row per appended vector.
  if (g->Rows() != static_cast<int>(vs.size()) + vx->Rows()) {
    common::Panic("fn: matrices have incompatible dimensions");
  }
  // The top block of g, with x's shape, is x's share.
  if (NeedsGrad(x)) x->AccGrad(*g->Slice(0, 0, vx->Rows(), vx->Cols()));
  for (std::size_t i = 0; i < vs.size(); ++i) {
    // Row rows(x) + i of g goes to vs[i]; with x of 3 rows, vs[1] gets row 4.
    if (NeedsGrad(vs[i])) vs[i]->AccGrad(*g->ExtractRow(vx->Rows() + static_cast<int>(i)));
  }
  return common::OkStatus();
}

common::Result<TensorPtr> Concat::Forward() {
  if (xs.empty()) return common::Error("fn: no vectors to concatenate");
  std::vector<MatrixPtr> values;
  values.reserve(xs.size());
  // Reset before summing, so running Forward again does not add to the previous total.
  ySize = 0;
  for (const TensorPtr& t : xs) {
    values.push_back(ValueOf(t));
    ySize += values.back()->Size();
  }
  return TensorPtr(values.front()->NewConcatV(values));
}

common::Status Concat::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  // ySize comes from the last Forward, so a Backward before any Forward sees 0.
  if (g->Size() != ySize) {
    return common::Error(
        common::Sprintf("fn: vectors with not compatible size: %d != %d", ySize, g->Size()));
  }
  std::vector<int> sizes;
  sizes.reserve(xs.size());
  // The split sizes are read again from the operands' current values, in the same order used by
  // Forward.
  for (const TensorPtr& t : xs) sizes.push_back(ValueOf(t)->Size());
  const std::vector<MatrixPtr> pieces = g->SplitV(sizes);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (NeedsGrad(xs[i])) xs[i]->AccGrad(*pieces[i]);
  }
  return common::OkStatus();
}

common::Result<TensorPtr> Stack::Forward() {
  if (xs.empty()) return common::Error("fn: Stack has no operands");
  std::vector<MatrixPtr> values;
  values.reserve(xs.size());
  for (const TensorPtr& t : xs) values.push_back(ValueOf(t));
  return TensorPtr(values.front()->NewStack(values));
}

common::Status Stack::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  // g must have one row per operand.
  if (g->Rows() != static_cast<int>(xs.size())) return NotCompatibleSize();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (!NeedsGrad(xs[i])) continue;
    const MatrixPtr v = ValueOf(xs[i]);
    // Row i is reshaped back to the shape of operand i before it is added.
    xs[i]->AccGrad(*g->ExtractRow(static_cast<int>(i))->ReshapeInPlace(Ints(v->Shape())));
  }
  return common::OkStatus();
}

common::Result<TensorPtr> Copy::Forward() { return TensorPtr(ValueOf(x)->Clone()); }

common::Status Copy::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  if (!SameDims(*ValueOf(x), *g)) return IncompatibleDimensions();
  // Copy passes g on without checking NeedsGrad first.
  x->AccGrad(*g);
  return common::OkStatus();
}

// --- Log, Sqrt, ReduceMean, Softmax, SparseMax

common::Result<TensorPtr> Log::Forward() { return TensorPtr(ValueOf(x)->Log()); }

common::Status Log::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  if (!SameDims(*vx, *g)) return IncompatibleDimensions();
  if (NeedsGrad(x)) {
    x->AccGrad(
        *vx->Apply([](int, int, double v) { return scalar::SafeLogDeriv(v); })->ProdInPlace(*g));
  }
  return common::OkStatus();
}

common::Result<TensorPtr> Sqrt::Forward() { return TensorPtr(ValueOf(x)->Sqrt()); }

common::Status Sqrt::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  if (!SameDims(*vx, *g)) return IncompatibleDimensions();
  // d√x/dx = 0.5·x^−0.5. For x = 4 the share is 0.25·g.
  if (NeedsGrad(x)) x->AccGrad(*vx->Pow(-0.5)->ProdScalarInPlace(0.5)->ProdInPlace(*g));
  return common::OkStatus();
}

common::Result<TensorPtr> ReduceMean::Forward() {
  const MatrixPtr vx = ValueOf(x);
  // The sum is a 1 x 1 matrix, scaled by 1/n.
  return TensorPtr(vx->Sum()->ProdScalarInPlace(1.0 / static_cast<double>(vx->Size())));
}

common::Status ReduceMean::Backward(const TensorPtr& gy) {
  if (gy->Size() != 1) return common::Error("fn: the gradient had to be a scalar");
  if (NeedsGrad(x)) {
    const MatrixPtr vx = ValueOf(x);
    const int n = vx->Size();
    const double g = gy->Item().F64();
    // Every element gets g/n. For n = 4 and g = 1, each gets 0.25.
    x->AccGrad(*ColumnLike(*vx, std::vector<double>(static_cast<std::size_t>(n), g / n)));
  }
  return common::OkStatus();
}

common::Result<TensorPtr> Softmax::Forward() {
  // y is kept because the Jacobian is built from the output, not the input.
  y = ValueOf(x)->Softmax();
  return TensorPtr(y);
}

common::Status Softmax::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  if (!SameDims(*ValueOf(x), *g)) return IncompatibleDimensions();
  if (NeedsGrad(x)) {
    const MatrixPtr j =
        y->Data().BitSize() == 32 ? SoftmaxJacobian<float>(*y) : SoftmaxJacobian<double>(*y);
    x->AccGrad(*j->Mul(*g));
  }
  return common::OkStatus();
}

double SparseMaxThreshold(const Matrix& z) {
  std::vector<double> sorted = z.Data().F64().ToVector();
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const std::size_t n = sorted.size();
  // The sorted values are wrapped in a column only so CumSum can produce the running totals.
  const DensePtr<double> column = NewDense<double>(WithBacking(std::vector<double>(sorted)));
  const float_::List<double> cumsum = Data<double>(*column->CumSum());
  double k = -1;
  double s = 0;
  // For z = (0, −1, −2): cumsum = (0, −1, −3). At i = 0 the bound 1 > 0, so k = 1 and s = 0. At i
  // = 1 the bound −1 is not > −1, and at i = 2 the bound −5 is not > −3. So tau = (0 − 1)/1 = −1.
  for (std::size_t i = 0; i < n; ++i) {
    const double bound = 1.0 + static_cast<double>(i + 1) * sorted[i];
    if (bound > cumsum[i]) {
      k = static_cast<double>(i + 1);
      s += sorted[i];
    }
  }
  // With the largest value shifted to 0, the first position always qualifies (1 > 0), so k is at
  // least 1 for non-empty input.
  return (s - 1.0) / k;
}

common::Result<TensorPtr> SparseMax::Forward() {
  const MatrixPtr vx = ValueOf(x);
  const double m = vx->Max()->Item().F64();
  // Subtracting the maximum makes the largest value 0, which is the shift SparseMaxThreshold
  // assumes.
  MatrixPtr z = vx->SubScalar(m);
  const double tau = SparseMaxThreshold(*z);
  // Only the lower bound: the projection onto the simplex already keeps every value at most 1.
  z->SubScalarInPlace(tau)->ClipInPlace(0.0, std::numeric_limits<double>::infinity());
  // y shares its matrix with the returned tensor, and Backward reads its non-zero positions as the
  // support.
  y = z;
  return TensorPtr(std::move(z));
}

common::Status SparseMax::Backward(const TensorPtr& gy) {
  const float_::List<double> g = gy->Data().F64();
  std::vector<int> support;
  // The support is the set of positions where the Forward output is non-zero.
  y->DoVecNonZero([&support](int i, double) { support.push_back(i); });
  double mean = 0;
  for (int i : support) mean += g[static_cast<std::size_t>(i)];
  if (!support.empty()) mean /= static_cast<double>(support.size());
  if (NeedsGrad(x)) {
    MatrixPtr share = ValueOf(x)->ZerosLike();
    for (int i : support)
      share->SetScalar(float_::Float(g[static_cast<std::size_t>(i)] - mean), {i});
    x->AccGrad(*share);
  }
  return common::OkStatus();
}

// --- Constructors

std::shared_ptr<Add> NewAdd(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<Add>(std::move(x1), std::move(x2));
}
std::shared_ptr<AddScalar> NewAddScalar(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<AddScalar>(std::move(x1), std::move(x2));
}
std::shared_ptr<SubScalar> NewSubScalar(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<SubScalar>(std::move(x1), std::move(x2));
}
std::shared_ptr<ProdScalar> NewProdScalar(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<ProdScalar>(std::move(x1), std::move(x2));
}
std::shared_ptr<DivScalar> NewDivScalar(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<DivScalar>(std::move(x1), std::move(x2));
}
std::shared_ptr<Prod> NewProd(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<Prod>(std::move(x1), std::move(x2));
}
// The same x is passed as both operands of the underlying Prod.
std::shared_ptr<Square> NewSquare(TensorPtr x) { return std::make_shared<Square>(x); }
std::shared_ptr<Max> NewMax(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<Max>(std::move(x1), std::move(x2));
}
std::shared_ptr<Mul> NewMul(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<Mul>(std::move(x1), std::move(x2));
}
std::shared_ptr<MulT> NewMulT(TensorPtr x1, TensorPtr x2) {
  return std::make_shared<MulT>(std::move(x1), std::move(x2));
}

std::shared_ptr<Affine> NewAffine(TensorPtr b, TensorPtr w1, TensorPtr x1,
                                  const std::vector<TensorPtr>& pairs) {
  // `pairs` is a flat list w, x, w, x, …, so an odd count cannot be split into pairs.
  if (pairs.size() % 2 != 0) {
    common::Panic("mat: affine function: invalid list of additional (w, x) pairs");
  }
  std::vector<TensorPtr> kept;
  kept.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    // Only a null x drops a pair; a null w is kept as it is.
    if (pairs[i + 1] == nullptr) continue;
    kept.push_back(pairs[i]);
    kept.push_back(pairs[i + 1]);
  }
  return std::make_shared<Affine>(std::move(b), std::move(w1), std::move(x1), std::move(kept));
}

std::shared_ptr<At> NewAt(TensorPtr x, Indices indices) {
  return std::make_shared<At>(std::move(x), indices);
}
std::shared_ptr<AppendRows> NewAppendRows(TensorPtr x, std::vector<TensorPtr> vs) {
  return std::make_shared<AppendRows>(std::move(x), std::move(vs));
}
std::shared_ptr<Concat> NewConcat(std::vector<TensorPtr> xs) {
  return std::make_shared<Concat>(std::move(xs));
}
std::shared_ptr<Stack> NewStack(std::vector<TensorPtr> xs) {
  return std::make_shared<Stack>(std::move(xs));
}
std::shared_ptr<Copy> NewCopy(TensorPtr x) { return std::make_shared<Copy>(std::move(x)); }
std::shared_ptr<Log> NewLog(TensorPtr x) { return std::make_shared<Log>(std::move(x)); }
std::shared_ptr<Sqrt> NewSqrt(TensorPtr x) { return std::make_shared<Sqrt>(std::move(x)); }
std::shared_ptr<ReduceMean> NewReduceMean(TensorPtr x) {
  return std::make_shared<ReduceMean>(std::move(x));
}
std::shared_ptr<Softmax> NewSoftmax(TensorPtr x) { return std::make_shared<Softmax>(std::move(x)); }
std::shared_ptr<SparseMax> NewSparseMax(TensorPtr x) {
  return std::make_shared<SparseMax>(std::move(x));
}

}  // namespace mirel::mat::gradfn
