/*
 * The forward and backward rules of the element-wise activations. Forward reads the value of x and
 * returns a new tensor. Backward first checks that gy has the dimensions of x's value and returns
 * an error if not. It then multiplies the element-wise derivative by gy and adds the result to the
 * gradient of each operand that needs one. Scalar operands are read afresh through Params on every
 * call, so a changed alpha or beta takes effect on the next pass.
 */
#include "mirel/mat/gradfn/activation.h"

#include <algorithm>
#include <utility>

#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/scalar_funcs.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::gradfn {
namespace {

// Adapts a one-argument scalar function to the apply signature; the row and column arguments are
// ignored.
template <double (*F)(double)>
double Unary(int, int, double v) {
  return F(v);
}
// Passes the first parameter as the second argument, so the parameter list must hold at least one
// value.
template <double (*F)(double, double)>
double OneParam(int, int, double v, const std::vector<double>& p) {
  return F(v, p[0]);
}
// Passes p[0] and then p[1], in the order Params read them.
template <double (*F)(double, double, double)>
double TwoParams(int, int, double v, const std::vector<double>& p) {
  return F(v, p[0], p[1]);
}

// The shape test and share of the element-wise gradient rules: x gets deriv(v(x)) * gy.
template <typename Deriv>
common::Status ElementwiseBackward(const TensorPtr& x, const TensorPtr& gy, Deriv deriv) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  // A shape mismatch returns before any gradient is touched.
  if (!SameDims(*vx, *g)) return IncompatibleDimensions();
  // The product with g is formed on the matrix deriv returns. Nothing is computed when x needs no
  // gradient.
  if (NeedsGrad(x)) x->AccGrad(*deriv(*vx)->ProdInPlace(*g));
  return common::OkStatus();
}

// Reads each scalar operand as a 64-bit value, keeping the order given, which is the order
// OneParam and TwoParams index.
std::vector<double> Params(std::initializer_list<const TensorPtr*> ts) {
  std::vector<double> out;
  out.reserve(ts.size());
  for (const TensorPtr* t : ts) out.push_back(ScalarOf(*t));
  return out;
}

}  // namespace

common::Result<TensorPtr> UnaryElementwise::Forward() { return TensorPtr(ValueOf(x)->Apply(f)); }

common::Status UnaryElementwise::Backward(const TensorPtr& gy) {
  return ElementwiseBackward(x, gy, [this](const Matrix& v) { return v.Apply(df); });
}

// Each named member only pairs a scalar function with its derivative; Forward and Backward are the
// generic ones.
Tan::Tan(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::Tan>, Unary<scalar::TanDeriv>) {}
Tanh::Tanh(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::Tanh>, Unary<scalar::TanhDeriv>) {}
GELU::GELU(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::GELU>, Unary<scalar::GELUDeriv>) {}

// Only a 32-bit dense value takes the vector kernel; any other matrix falls back to the generic
// Apply path.
common::Result<TensorPtr> GELU::Forward() {
  const MatrixPtr v = ValueOf(x);
  const auto* d = dynamic_cast<const Dense<float>*>(v.get());
  if (d == nullptr) return UnaryElementwise::Forward();
  const float_::List<float>& in = d->values();
  // Left uninitialized because the kernel writes every one of the n values.
  auto out = std::make_shared<Dense<float>>(float_::List<float>::Uninitialized(in.size()),
                                            d->rows(), d->cols());
  // Blocks of at least this many values are worth handing to another thread.
  constexpr std::size_t kMinBlock = 4096;
  const std::size_t n = in.size();
  // With no runner, or with parts at most 1, there is one block. Otherwise blocks = min(parts,
  // n/4096). For example, n=10000 with parts=8 gives min(8, 2) = 2, while n=5000 gives 1 and takes
  // the single call.
  const std::size_t blocks = run ? std::min<std::size_t>(static_cast<std::size_t>(parts), n / kMinBlock) : 1;
  if (blocks <= 1) {
    matfuncs::GELU32({in.data(), n}, {out->data(), n});
  } else {
    float* y = out->data();
    // The callback captures locals by reference, so run must finish every block before it returns.
    run(static_cast<int>(blocks), [&](int p) {
      // Block p covers [n·p/blocks, n·(p+1)/blocks). With n=10000 and 2 blocks this gives [0,5000)
      // and [5000,10000): the blocks are disjoint and cover all of n.
      const std::size_t from = n * static_cast<std::size_t>(p) / blocks;
      const std::size_t to = n * (static_cast<std::size_t>(p) + 1) / blocks;
      matfuncs::GELU32({in.data() + from, to - from}, {y + from, to - from});
    });
  }
  return TensorPtr(std::move(out));
}

HardSigmoid::HardSigmoid(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::HardSigmoid>, Unary<scalar::HardSigmoidDeriv>) {}
HardTanh::HardTanh(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::HardTanh>, Unary<scalar::HardTanhDeriv>) {}
ReLU::ReLU(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::ReLU>, Unary<scalar::ReLUDeriv>) {}
Mish::Mish(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::Mish>, Unary<scalar::MishDeriv>) {}
Softsign::Softsign(TensorPtr x)
    : UnaryElementwise(std::move(x), Unary<scalar::Softsign>, Unary<scalar::SoftsignDeriv>) {}

common::Result<TensorPtr> Sigmoid::Forward() { return TensorPtr(ValueOf(x)->Sigmoid()); }

common::Status Sigmoid::Backward(const TensorPtr& gy) {
  // Recomputes y = sigmoid(v) from x instead of keeping the forward output; the derivative is
  // y·(1−y).
  return ElementwiseBackward(x, gy, [](const Matrix& v) {
    return v.Sigmoid()->Apply([](int, int, double y) { return y * (1.0 - y); });
  });
}

common::Result<TensorPtr> Swish::Forward() {
  const MatrixPtr vx = ValueOf(x);
  // Multiplies the sigmoid matrix by v in place, giving v·sigmoid(v).
  return TensorPtr(vx->Sigmoid()->ProdInPlace(*vx));
}

common::Status Swish::Backward(const TensorPtr& gy) {
  return ElementwiseBackward(x, gy,
                             [](const Matrix& v) { return v.Apply(Unary<scalar::SwishDeriv>); });
}

// --- Parameterised activations

common::Result<TensorPtr> SwishB::Forward() {
  // Beta is read as a 64-bit scalar and passed as the single parameter.
  return TensorPtr(ValueOf(x)->ApplyWithAlpha(OneParam<scalar::SwishB>, Params({&beta})));
}

common::Status SwishB::Backward(const TensorPtr& gy) {
  const MatrixPtr g = ValueOf(gy);
  const MatrixPtr vx = ValueOf(x);
  if (!SameDims(*vx, *g)) return IncompatibleDimensions();
  if (NeedsGrad(x)) {
    x->AccGrad(
        *vx->ApplyWithAlpha(OneParam<scalar::SwishBDeriv>, Params({&beta}))->ProdInPlace(*g));
  }
  // The beta share sums gy·∂/∂beta over every value of x, with x and gy read in the same row-major
  // order.
  if (NeedsGrad(beta)) {
    // Row-major reads of gy and v(x): the same values the single-index access gives a vector,
    // and defined for a matrix too.
    const double b = ScalarOf(beta);
    // Both lists are read as 64-bit values, converted when the matrices are 32-bit.
    const float_::List<double> gv = g->Data().F64();
    const float_::List<double> xv = vx->Data().F64();
    MatrixPtr share = ValueOf(beta)->ZerosLike();
    for (std::size_t i = 0; i < xv.size(); ++i) {
      // Each term is added to every entry of share, so for a 1×1 beta share ends up holding the
      // sum.
      share->AddScalarInPlace(gv[i] * scalar::SwishBBetaDeriv(xv[i], b));
    }
    beta->AccGrad(*share);
  }
  return common::OkStatus();
}

// Defines Forward and Backward for one parameterised activation. Name##Deriv pastes in the
// derivative function, and the trailing operands become the parameters in the order given.
#define MIREL_PARAM_ACTIVATION(Name, Wrap, ...)                                              \
  common::Result<TensorPtr> Name::Forward() {                                                \
    return TensorPtr(ValueOf(x)->ApplyWithAlpha(Wrap<scalar::Name>, Params({__VA_ARGS__}))); \
  }                                                                                          \
  common::Status Name::Backward(const TensorPtr& gy) {                                       \
    return ElementwiseBackward(x, gy, [this](const Matrix& v) {                              \
      return v.ApplyWithAlpha(Wrap<scalar::Name##Deriv>, Params({__VA_ARGS__}));             \
    });                                                                                      \
  }

// Parameter order matters: SELU passes alpha then scale, SoftPlus beta then threshold, and
// Threshold passes threshold then k.
MIREL_PARAM_ACTIVATION(CELU, OneParam, &alpha)
MIREL_PARAM_ACTIVATION(ELU, OneParam, &alpha)
MIREL_PARAM_ACTIVATION(LeakyReLU, OneParam, &alpha)
MIREL_PARAM_ACTIVATION(SoftShrink, OneParam, &lambda)
MIREL_PARAM_ACTIVATION(SELU, TwoParams, &alpha, &scale)
MIREL_PARAM_ACTIVATION(SoftPlus, TwoParams, &beta, &threshold)
MIREL_PARAM_ACTIVATION(Threshold, TwoParams, &threshold, &k)

#undef MIREL_PARAM_ACTIVATION

// --- Constructors

std::shared_ptr<Tan> NewTan(TensorPtr x) { return std::make_shared<Tan>(std::move(x)); }
std::shared_ptr<Tanh> NewTanh(TensorPtr x) { return std::make_shared<Tanh>(std::move(x)); }
// The new GELU keeps parts=1 and an empty runner, so Forward makes one kernel call unless the
// caller sets both.
std::shared_ptr<GELU> NewGELU(TensorPtr x) { return std::make_shared<GELU>(std::move(x)); }
std::shared_ptr<HardSigmoid> NewHardSigmoid(TensorPtr x) {
  return std::make_shared<HardSigmoid>(std::move(x));
}
std::shared_ptr<HardTanh> NewHardTanh(TensorPtr x) {
  return std::make_shared<HardTanh>(std::move(x));
}
std::shared_ptr<ReLU> NewReLU(TensorPtr x) { return std::make_shared<ReLU>(std::move(x)); }
std::shared_ptr<Mish> NewMish(TensorPtr x) { return std::make_shared<Mish>(std::move(x)); }
std::shared_ptr<Softsign> NewSoftsign(TensorPtr x) {
  return std::make_shared<Softsign>(std::move(x));
}
std::shared_ptr<Sigmoid> NewSigmoid(TensorPtr x) { return std::make_shared<Sigmoid>(std::move(x)); }
std::shared_ptr<Swish> NewSwish(TensorPtr x) { return std::make_shared<Swish>(std::move(x)); }
// Builds the same Swish operator as NewSwish.
std::shared_ptr<Swish> NewSiLU(TensorPtr x) { return std::make_shared<Swish>(std::move(x)); }
std::shared_ptr<SwishB> NewSwishB(TensorPtr x, TensorPtr beta) {
  return std::make_shared<SwishB>(std::move(x), std::move(beta));
}
std::shared_ptr<CELU> NewCELU(TensorPtr x, TensorPtr alpha) {
  return std::make_shared<CELU>(std::move(x), std::move(alpha));
}
std::shared_ptr<ELU> NewELU(TensorPtr x, TensorPtr alpha) {
  return std::make_shared<ELU>(std::move(x), std::move(alpha));
}
std::shared_ptr<LeakyReLU> NewLeakyReLU(TensorPtr x, TensorPtr alpha) {
  return std::make_shared<LeakyReLU>(std::move(x), std::move(alpha));
}
std::shared_ptr<SoftShrink> NewSoftShrink(TensorPtr x, TensorPtr lambda) {
  return std::make_shared<SoftShrink>(std::move(x), std::move(lambda));
}
std::shared_ptr<SELU> NewSELU(TensorPtr x, TensorPtr alpha, TensorPtr scale) {
  return std::make_shared<SELU>(std::move(x), std::move(alpha), std::move(scale));
}
std::shared_ptr<SoftPlus> NewSoftPlus(TensorPtr x, TensorPtr beta, TensorPtr threshold) {
  return std::make_shared<SoftPlus>(std::move(x), std::move(beta), std::move(threshold));
}
std::shared_ptr<Threshold> NewThreshold(TensorPtr x, TensorPtr threshold, TensorPtr k) {
  return std::make_shared<Threshold>(std::move(x), std::move(threshold), std::move(k));
}

}  // namespace mirel::mat::gradfn
