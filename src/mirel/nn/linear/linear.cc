/*
 * An affine layer computes W·x + B for each input vector, either one node per input through
 * Forward or one node over a whole matrix of rows through ForwardRows. Validate checks a layer
 * read from a model file, and RowWidth lets a list of layers check its row widths.
 */
#include "mirel/nn/linear/linear.h"

#include "common/strings.h"
#include "mirel/ag/ag.h"
#include "mirel/mat/dense.h"

namespace mirel::nn::linear {

namespace {
// The record type is registered during static initialization, before main runs.
const bool kRegistered = (nn::Register<Model>("linear.Model"), true);
}  // namespace

std::vector<mat::TensorPtr> Model::Forward(const std::vector<mat::TensorPtr>& xs) const {
  std::vector<mat::TensorPtr> ys;
  ys.reserve(xs.size());
  for (const auto& x : xs) ys.push_back(ag::Affine(B, W, x));
  return ys;
}

common::Result<int> Model::RowWidth(int in) const {
  // W is out x in, so the layer takes Shape()[1] values and gives Shape()[0]. For example, a 3x4 W
  // with in = 4 gives 3, and with in = 5 it gives an error.
  return RowWidthOf(W->Shape()[1], W->Shape()[0], in);
}

mat::TensorPtr Model::ForwardRows(const mat::TensorPtr& x) const { return ag::RowAffine(B, W, x); }

common::Status Model::Validate() const {
  if (W == nullptr) return common::Error("linear: the layer has no weight matrix");
  if (B == nullptr) return common::Error("linear: the layer has no bias");
  const auto w = W->Shape();
  const auto b = B->Shape();
  // The bias must be one column with one row for each row of W. For example, a 3x4 W needs a 3x1
  // B.
  if (b[0] != w[0] || b[1] != 1) {
    return common::Error(
        common::Sprintf("linear: a %dx%d bias for a %dx%d weight matrix; the bias must be %dx1",
                        b[0], b[1], w[0], w[1], w[0]));
  }
  return common::OkStatus();
}

Model& Model::WithBiasGrad(bool flag) {
  B->Matrix->SetRequiresGrad(flag);
  return *this;
}

template <mat::float_::Width T>
std::shared_ptr<Model> New(int in, int out) {
  auto m = std::make_shared<Model>();
  m->W = NewParam(mat::NewDense<T>(mat::WithShape(out, in)));
  m->B = NewParam(mat::NewDense<T>(mat::WithShape(out, 1)));
  return m;
}

template std::shared_ptr<Model> New<float>(int, int);
template std::shared_ptr<Model> New<double>(int, int);

}  // namespace mirel::nn::linear
