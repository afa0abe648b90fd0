/*
 * Layer normalization: each input vector is centred on its mean and divided by its standard
 * deviation, and the result is scaled elementwise by W and shifted by B. Eps is added to the
 * variance before the square root. Forward builds these steps as separate nodes for each input,
 * while ForwardRows does the same to every row of a matrix in one node. Validate checks a layer
 * read from a model file.
 */
#include "mirel/nn/normalization/layernorm/layernorm.h"

#include "common/strings.h"
#include "mirel/ag/ag.h"
#include "mirel/mat/dense.h"

namespace mirel::nn::normalization::layernorm {

namespace {
const bool kRegistered = (nn::Register<Model>("layernorm.Model"), true);
}  // namespace

std::vector<mat::TensorPtr> Model::Forward(const std::vector<mat::TensorPtr>& xs) const {
  std::vector<mat::TensorPtr> ys;
  ys.reserve(xs.size());
  for (const auto& x : xs) {
    auto mean = ag::ReduceMean(x);
    auto dev = ag::SubScalar(x, mean);
    // This is the mean of the squared deviations. For example, x = (1, 3) gives mean 2, dev (-1,
    // 1) and variance 1, so the stddev is sqrt(1 + Eps) and the output is about (B0 - W0, B1 +
    // W1).
    auto variance = ag::ReduceMean(ag::Square(dev));
    auto stddev = ag::Sqrt(ag::Add(variance, Eps));
    ys.push_back(ag::Add(ag::Prod(ag::DivScalar(dev, stddev), W), B));
  }
  return ys;
}

common::Result<int> Model::RowWidth(int in) const {
  // The output has as many values as the input, namely the length of W.
  return RowWidthOf(W->Shape()[0], W->Shape()[0], in);
}

mat::TensorPtr Model::ForwardRows(const mat::TensorPtr& x) const {
  return ag::RowLayerNorm(x, W, B, Eps);
}

common::Status Model::Validate() const {
  if (W == nullptr) return common::Error("layernorm: the layer has no scale");
  if (B == nullptr) return common::Error("layernorm: the layer has no shift");
  if (Eps == nullptr) return common::Error("layernorm: the layer has no epsilon");
  const auto w = W->Shape();
  const auto b = B->Shape();
  // W and B must be single columns of equal length.
  if (w[1] != 1 || b[0] != w[0] || b[1] != 1) {
    return common::Error(common::Sprintf(
        "layernorm: a %dx%d scale and a %dx%d shift; both must be one column of the same length",
        w[0], w[1], b[0], b[1]));
  }
  // Eps must hold exactly one value, because it is added to the variance as a scalar.
  if (Eps->Size() != 1) {
    return common::Error(common::Sprintf("layernorm: an epsilon of %d values", Eps->Size()));
  }
  return common::OkStatus();
}

template <mat::float_::Width T>
std::shared_ptr<Model> New(int size, double eps) {
  auto m = std::make_shared<Model>();
  m->W = NewParam(mat::NewDense<T>(mat::WithShape(size, 1)));
  m->B = NewParam(mat::NewDense<T>(mat::WithShape(size, 1)));
  // Eps is wrapped by Buf, not NewParam, as a one-value scalar of the element type T.
  m->Eps = Buf(mat::Scalar<T>(static_cast<T>(eps)));
  return m;
}

template std::shared_ptr<Model> New<float>(int, double);
template std::shared_ptr<Model> New<double>(int, double);

}  // namespace mirel::nn::normalization::layernorm
