/*
 * Builds the autograd graph's operations: each function wraps a gradfn operator in a node through
 * NewOperator and runs it at once, either inline or beside the caller. Composite functions such as
 * LogSoftmax, PositiveELU, Sum, Mean and Maximum only chain these nodes. GELU and RowAffine can
 * split a large computation over the usable processors by setting the operator's parts and
 * replacing its run with internal::RunParts. StopGrad alone makes no operator node.
 */
#include "mirel/ag/ag.h"

#include <utility>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/gradfn/activation.h"
#include "mirel/mat/gradfn/operators.h"
#include "mirel/mat/gradfn/rows.h"

namespace mirel::ag {
namespace fn = mat::gradfn;
namespace {

// Makes the node for the operator and runs it: beside the caller when `beside`, else inline.
TensorPtr Make(std::shared_ptr<AutoGradFunction> op, bool beside = false) {
  // The node runs as soon as it is made; the returned tensor is what later operations take as
  // input.
  return NewOperator(std::move(op))->Run(beside);
}

// A 1 x 1 matrix of x's element width holding v (waits for x's value).
TensorPtr ScalarLike(const TensorPtr& x, double v) { return fn::ValueOf(x)->NewScalar(v); }

// Left fold: for [a, b, c] the result is step(step(a, b), c), and a single tensor is returned as
// it is, with no new node.
TensorPtr Fold(const char* name, const std::vector<TensorPtr>& xs,
               TensorPtr (*step)(const TensorPtr&, const TensorPtr&)) {
  if (xs.empty()) common::Panic(common::Sprintf("ag: %s needs at least one tensor", name));
  TensorPtr acc = xs.front();
  for (std::size_t i = 1; i < xs.size(); ++i) acc = step(acc, xs[i]);
  return acc;
}

}  // namespace

TensorPtr Add(const TensorPtr& x1, const TensorPtr& x2) {
  // A null first operand turns Add into a copy of x2, computed inline instead of beside the
  // caller.
  if (x1 == nullptr) return Make(fn::NewCopy(x2));
  return Make(fn::NewAdd(x1, x2), true);
}
TensorPtr AddScalar(const TensorPtr& x1, const TensorPtr& x2) {
  return Make(fn::NewAddScalar(x1, x2));
}
TensorPtr SubScalar(const TensorPtr& x1, const TensorPtr& x2) {
  return Make(fn::NewSubScalar(x1, x2));
}
TensorPtr ProdScalar(const TensorPtr& x1, const TensorPtr& x2) {
  return Make(fn::NewProdScalar(x1, x2), true);
}
TensorPtr DivScalar(const TensorPtr& x1, const TensorPtr& x2) {
  return Make(fn::NewDivScalar(x1, x2));
}
TensorPtr Prod(const TensorPtr& x1, const TensorPtr& x2) { return Make(fn::NewProd(x1, x2)); }
TensorPtr Square(const TensorPtr& x) { return Make(fn::NewSquare(x)); }
TensorPtr Mul(const TensorPtr& x1, const TensorPtr& x2) { return Make(fn::NewMul(x1, x2)); }
TensorPtr MulT(const TensorPtr& x1, const TensorPtr& x2) { return Make(fn::NewMulT(x1, x2), true); }
TensorPtr Affine(const TensorPtr& b, const TensorPtr& w1, const TensorPtr& x1,
                 const std::vector<TensorPtr>& pairs) {
  return Make(fn::NewAffine(b, w1, x1, pairs), true);
}
TensorPtr Max(const TensorPtr& x1, const TensorPtr& x2) { return Make(fn::NewMax(x1, x2)); }
TensorPtr At(const TensorPtr& x, mat::Indices indices) { return Make(fn::NewAt(x, indices)); }
TensorPtr AppendRows(const TensorPtr& x, const std::vector<TensorPtr>& vs) {
  return Make(fn::NewAppendRows(x, vs));
}
TensorPtr Concat(const std::vector<TensorPtr>& xs) { return Make(fn::NewConcat(xs)); }
TensorPtr Stack(const std::vector<TensorPtr>& xs) { return Make(fn::NewStack(xs)); }
TensorPtr Copy(const TensorPtr& x) { return Make(fn::NewCopy(x)); }
TensorPtr Log(const TensorPtr& x) { return Make(fn::NewLog(x)); }
TensorPtr Sqrt(const TensorPtr& x) { return Make(fn::NewSqrt(x)); }
TensorPtr ReduceMean(const TensorPtr& x) { return Make(fn::NewReduceMean(x)); }
TensorPtr Softmax(const TensorPtr& x) { return Make(fn::NewSoftmax(x)); }
// Two nodes, Log over Softmax, so the gradient passes back through both.
TensorPtr LogSoftmax(const TensorPtr& x) { return Log(Softmax(x)); }
TensorPtr SparseMax(const TensorPtr& x) { return Make(fn::NewSparseMax(x)); }

TensorPtr Sigmoid(const TensorPtr& x) { return Make(fn::NewSigmoid(x)); }
TensorPtr Swish(const TensorPtr& x) { return Make(fn::NewSwish(x)); }
TensorPtr SiLU(const TensorPtr& x) { return Make(fn::NewSiLU(x)); }
TensorPtr ReLU(const TensorPtr& x) { return Make(fn::NewReLU(x), true); }
TensorPtr Tan(const TensorPtr& x) { return Make(fn::NewTan(x)); }
TensorPtr Tanh(const TensorPtr& x) { return Make(fn::NewTanh(x)); }
TensorPtr GELU(const TensorPtr& x) {
  auto op = fn::NewGELU(x);
  // A long list is shared out among the usable processors (still computed before returning).
  static const int usable = UsableProcessors();
  if (usable > 1) {
    op->parts = usable;
    // With parts set, RunParts splits the list into that many shares; without more than one usable
    // processor the operator keeps its own run.
    op->run = internal::RunParts;
  }
  return Make(std::move(op));
}
TensorPtr HardSigmoid(const TensorPtr& x) { return Make(fn::NewHardSigmoid(x)); }
TensorPtr HardTanh(const TensorPtr& x) { return Make(fn::NewHardTanh(x)); }
TensorPtr Mish(const TensorPtr& x) { return Make(fn::NewMish(x)); }
TensorPtr Softsign(const TensorPtr& x) { return Make(fn::NewSoftsign(x)); }
TensorPtr CELU(const TensorPtr& x, const TensorPtr& alpha) { return Make(fn::NewCELU(x, alpha)); }
TensorPtr ELU(const TensorPtr& x, const TensorPtr& alpha) { return Make(fn::NewELU(x, alpha)); }
TensorPtr LeakyReLU(const TensorPtr& x, const TensorPtr& alpha) {
  return Make(fn::NewLeakyReLU(x, alpha));
}
TensorPtr SoftShrink(const TensorPtr& x, const TensorPtr& lambda) {
  return Make(fn::NewSoftShrink(x, lambda));
}
TensorPtr SwishB(const TensorPtr& x, const TensorPtr& beta) { return Make(fn::NewSwishB(x, beta)); }
TensorPtr SELU(const TensorPtr& x, const TensorPtr& alpha, const TensorPtr& scale) {
  return Make(fn::NewSELU(x, alpha, scale));
}
TensorPtr SoftPlus(const TensorPtr& x, const TensorPtr& beta, const TensorPtr& threshold) {
  return Make(fn::NewSoftPlus(x, beta, threshold));
}
TensorPtr Threshold(const TensorPtr& x, const TensorPtr& threshold, const TensorPtr& k) {
  return Make(fn::NewThreshold(x, threshold, k));
}

TensorPtr PositiveELU(const TensorPtr& x) {
  // The constant has x's element width and waits for x's value, so this call waits for x as well;
  // the result is ELU(x, 1) + 1.
  const TensorPtr one = ScalarLike(x, 1.0);
  return AddScalar(ELU(x, one), one);
}

TensorPtr RowAffine(const TensorPtr& b, const TensorPtr& w, const TensorPtr& x) {
  auto op = fn::NewRowAffine(b, w, x);
  // A product over a large weight that is already there (a parameter, not a node still
  // computing) is computed on the caller's thread, shared out in column blocks among the idle
  // workers; the others compute beside the caller, so that independent products (the heads of an
  // attention layer) run at the same time.
  constexpr int kLargeWeight = 128 * 1024;
  static const int usable = UsableProcessors();
  // A null dynamic_cast means w is not an operator node; the size bound is 128 * 1024 = 131072, so
  // a weight of Size() 131071 takes the beside path.
  if (usable > 1 && dynamic_cast<const Operator*>(w.get()) == nullptr && w->Size() >= kLargeWeight) {
    op->parts = usable;
    op->run = internal::RunParts;
    // Run without `beside`, so the split product is finished before RowAffine returns.
    return Make(std::move(op));
  }
  return Make(std::move(op), true);
}
TensorPtr T(const TensorPtr& x) { return Make(fn::NewTranspose(x), true); }
TensorPtr RowSoftmax(const TensorPtr& x) { return Make(fn::NewRowSoftmax(x), true); }
TensorPtr RowLayerNorm(const TensorPtr& x, const TensorPtr& w, const TensorPtr& b,
                       const TensorPtr& eps) {
  return Make(fn::NewRowLayerNorm(x, w, b, eps), true);
}
TensorPtr ConcatCols(const std::vector<TensorPtr>& xs) {
  return Make(fn::NewConcatCols(xs), true);
}
TensorPtr RowView(const TensorPtr& x, int i) { return Make(fn::NewRowView(x, i)); }

std::vector<TensorPtr> RowViews(const TensorPtr& x) {
  std::vector<TensorPtr> rows;
  if (x == nullptr) return rows;
  // The row count is the first dimension of x's value; a null x gives an empty list.
  const int n = x->Value()->Shape()[0];
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(RowView(x, i));
  return rows;
}

// n tensors give n-1 Add nodes, each computed beside the caller.
TensorPtr Sum(const std::vector<TensorPtr>& xs) { return Fold("Sum", xs, &Add); }

TensorPtr Mean(const std::vector<TensorPtr>& xs) {
  // Checked here, before Sum, so the message names Mean and not Sum.
  if (xs.empty()) common::Panic("ag: Mean needs at least one tensor");
  const TensorPtr s = Sum(xs);
  // The divisor is a scalar of s's element width holding the count, e.g. three tensors give s / 3.
  return DivScalar(s, ScalarLike(s, static_cast<double>(xs.size())));
}

// Folds Max pairwise, so [a, b, c] becomes Max(Max(a, b), c).
TensorPtr Maximum(const std::vector<TensorPtr>& xs) { return Fold("Maximum", xs, &Max); }

std::vector<TensorPtr> Map2(const BinaryFunc& f, const std::vector<TensorPtr>& xs,
                            const std::vector<TensorPtr>& ys) {
  // The lists are paired by position, so unequal lengths stop the program with both sizes in the
  // message.
  if (xs.size() != ys.size()) {
    common::Panic(common::Sprintf("ag: arguments must have the same size (%d != %d)",
                                  static_cast<int>(xs.size()), static_cast<int>(ys.size())));
  }
  std::vector<TensorPtr> out;
  out.reserve(xs.size());
  // Output i is f(xs[i], ys[i]), applied in list order.
  for (std::size_t i = 0; i < xs.size(); ++i) out.push_back(f(xs[i], ys[i]));
  return out;
}

// Not run through Make: the blocker wraps t directly, with no operator and no computation.
TensorPtr StopGrad(const TensorPtr& t) { return std::make_shared<GradientBlocker>(t); }

}  // namespace mirel::ag
