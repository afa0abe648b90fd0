// The operations of the operator graph: one function per differentiable operation, each making a
// node (an Operator) that computes as soon as it is made, plus folds over lists of tensors and
// StopGrad. Two-operand Add, Affine, MulT, ProdScalar and ReLU compute beside the caller; every
// other node computes on the caller's thread before the function returns. A scalar operand is a
// 1 x 1 tensor whose Item is read.
//
// The row operators at the end work on matrices that hold one item per row (a sentence as one row
// per token); they too compute beside the caller, except RowView and a RowAffine over a large
// parameter weight, which compute on the caller's thread (the large product shared out in parts
// among idle workers when several processors are usable). GELU lists are shared out likewise.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mirel/ag/gradient_blocker.h"
#include "mirel/ag/operator.h"
#include "mirel/ag/scheduler.h"
#include "mirel/mat/matrix.h"

namespace mirel::ag {

// x1 + x2 (beside the caller). When x1 is absent, a copy of x2 computed before returning.
TensorPtr Add(const TensorPtr& x1, const TensorPtr& x2);
TensorPtr AddScalar(const TensorPtr& x1, const TensorPtr& x2);
TensorPtr SubScalar(const TensorPtr& x1, const TensorPtr& x2);
// x1 times the scalar x2 (beside the caller).
TensorPtr ProdScalar(const TensorPtr& x1, const TensorPtr& x2);
TensorPtr DivScalar(const TensorPtr& x1, const TensorPtr& x2);
// Element-wise product.
TensorPtr Prod(const TensorPtr& x1, const TensorPtr& x2);
TensorPtr Square(const TensorPtr& x);
// Matrix product.
TensorPtr Mul(const TensorPtr& x1, const TensorPtr& x2);
// Transpose of x1 times the column x2 (beside the caller).
TensorPtr MulT(const TensorPtr& x1, const TensorPtr& x2);
// w1 x1 + b + the products of the further (w, x) pairs (beside the caller). Pairs whose x is
// absent are dropped; an odd list stops the program.
TensorPtr Affine(const TensorPtr& b, const TensorPtr& w1, const TensorPtr& x1,
                 const std::vector<TensorPtr>& pairs = {});
// Element-wise maximum.
TensorPtr Max(const TensorPtr& x1, const TensorPtr& x2);
TensorPtr At(const TensorPtr& x, mat::Indices indices);
TensorPtr AppendRows(const TensorPtr& x, const std::vector<TensorPtr>& vs);
TensorPtr Concat(const std::vector<TensorPtr>& xs);
TensorPtr Stack(const std::vector<TensorPtr>& xs);
TensorPtr Copy(const TensorPtr& x);
TensorPtr Log(const TensorPtr& x);
TensorPtr Sqrt(const TensorPtr& x);
TensorPtr ReduceMean(const TensorPtr& x);
TensorPtr Softmax(const TensorPtr& x);
// Log of Softmax: two nodes, the Log node returned.
TensorPtr LogSoftmax(const TensorPtr& x);
TensorPtr SparseMax(const TensorPtr& x);

TensorPtr Sigmoid(const TensorPtr& x);
TensorPtr Swish(const TensorPtr& x);
TensorPtr SiLU(const TensorPtr& x);
// The rectifier (beside the caller).
TensorPtr ReLU(const TensorPtr& x);
TensorPtr Tan(const TensorPtr& x);
TensorPtr Tanh(const TensorPtr& x);
TensorPtr GELU(const TensorPtr& x);
TensorPtr HardSigmoid(const TensorPtr& x);
TensorPtr HardTanh(const TensorPtr& x);
TensorPtr Mish(const TensorPtr& x);
TensorPtr Softsign(const TensorPtr& x);
TensorPtr CELU(const TensorPtr& x, const TensorPtr& alpha);
TensorPtr ELU(const TensorPtr& x, const TensorPtr& alpha);
TensorPtr LeakyReLU(const TensorPtr& x, const TensorPtr& alpha);
TensorPtr SoftShrink(const TensorPtr& x, const TensorPtr& lambda);
TensorPtr SwishB(const TensorPtr& x, const TensorPtr& beta);
TensorPtr SELU(const TensorPtr& x, const TensorPtr& alpha, const TensorPtr& scale);
TensorPtr SoftPlus(const TensorPtr& x, const TensorPtr& beta, const TensorPtr& threshold);
TensorPtr Threshold(const TensorPtr& x, const TensorPtr& threshold, const TensorPtr& k);
// ELU with alpha 1, shifted up by 1.
TensorPtr PositiveELU(const TensorPtr& x);

// Left fold of Add over a non-empty list; a list of one gives that tensor itself.
TensorPtr Sum(const std::vector<TensorPtr>& xs);
// Sum divided by the list length.
TensorPtr Mean(const std::vector<TensorPtr>& xs);
// Left fold of Max over a non-empty list.
TensorPtr Maximum(const std::vector<TensorPtr>& xs);

// --- Row operators.

// x wᵀ + b, b added to every row: x n x k (one input per row), w m x k, b m x 1 or null (no bias);
// the value is n x m. Beside the caller, unless w is not a node and holds at least 128 Ki values
// while several processors are usable: then on the caller's thread, in column blocks shared out
// among idle workers (the values do not depend on the blocks).
TensorPtr RowAffine(const TensorPtr& b, const TensorPtr& w, const TensorPtr& x);
// The transpose, as a new matrix (beside the caller).
TensorPtr T(const TensorPtr& x);
// The softmax of every row, each exactly as Softmax gives it for that row (beside the caller).
TensorPtr RowSoftmax(const TensorPtr& x);
// Layer normalization of every row of x (n x d) with the columns w and b of d values and the
// scalar eps, each row as the layer-normalization layer gives it (beside the caller).
TensorPtr RowLayerNorm(const TensorPtr& x, const TensorPtr& w, const TensorPtr& b,
                       const TensorPtr& eps);
// The matrices (same number of rows) side by side in list order (beside the caller). An empty list
// ends the process through the logger, as a failed forward computation does.
TensorPtr ConcatCols(const std::vector<TensorPtr>& xs);
// Row i of x as a column (computed before returning); a row outside x stops the program.
TensorPtr RowView(const TensorPtr& x, int i);
// Every row of x as a column, in order (RowView of each); none for a null x.
std::vector<TensorPtr> RowViews(const TensorPtr& x);

using BinaryFunc = std::function<TensorPtr(const TensorPtr&, const TensorPtr&)>;
// f(xs[i], ys[i]) for every i, in index order; lists of different lengths stop the program.
std::vector<TensorPtr> Map2(const BinaryFunc& f, const std::vector<TensorPtr>& xs,
                            const std::vector<TensorPtr>& ys);

// No node: a GradientBlocker around t.
TensorPtr StopGrad(const TensorPtr& t);

}  // namespace mirel::ag
