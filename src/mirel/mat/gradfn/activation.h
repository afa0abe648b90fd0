// The element-wise activation operators: a generic unary operator over a scalar function and its
// derivative with its named members, the sigmoid and swish operators, and the activations that
// take scalar parameters (scalar operands read as 64-bit floats each time they are used).
#pragma once

#include <memory>
#include <vector>

#include "mirel/mat/gradfn/function.h"
#include "mirel/mat/matrix.h"

namespace mirel::mat::gradfn {

// Applies f to every value of x; the gradient rule applies df.
class UnaryElementwise : public AutoGradFunction {
 public:
  UnaryElementwise(TensorPtr x, ApplyFunc f, ApplyFunc df)
      : x(std::move(x)), f(std::move(f)), df(std::move(df)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
  ApplyFunc f;
  ApplyFunc df;
};

// The named members of the unary family.
class Tan : public UnaryElementwise {
 public:
  explicit Tan(TensorPtr x);
};
class Tanh : public UnaryElementwise {
 public:
  explicit Tanh(TensorPtr x);
};
// 32-bit values take the vector kernel (the same values as applying scalar::GELU, faster).
class GELU : public UnaryElementwise {
 public:
  explicit GELU(TensorPtr x);
  common::Result<TensorPtr> Forward() override;

  // When set, a long 32-bit list is computed in up to `parts` blocks through `run` (the values do
  // not depend on the blocks).
  int parts = 1;
  PartsRunner run;
};
class HardSigmoid : public UnaryElementwise {
 public:
  explicit HardSigmoid(TensorPtr x);
};
class HardTanh : public UnaryElementwise {
 public:
  explicit HardTanh(TensorPtr x);
};
class ReLU : public UnaryElementwise {
 public:
  explicit ReLU(TensorPtr x);
};
class Mish : public UnaryElementwise {
 public:
  explicit Mish(TensorPtr x);
};
class Softsign : public UnaryElementwise {
 public:
  explicit Softsign(TensorPtr x);
};

// The logistic function of every value.
class Sigmoid : public AutoGradFunction {
 public:
  explicit Sigmoid(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// v times sigmoid(v) for every value (also the sigmoid-weighted linear unit).
class Swish : public AutoGradFunction {
 public:
  explicit Swish(TensorPtr x) : x(std::move(x)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x}; }

  TensorPtr x;
};

// v / (e^(-beta v) + 1); beta also receives a share of the gradient.
class SwishB : public AutoGradFunction {
 public:
  SwishB(TensorPtr x, TensorPtr beta) : x(std::move(x)), beta(std::move(beta)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, beta}; }

  TensorPtr x;
  TensorPtr beta;
};

class CELU : public AutoGradFunction {
 public:
  CELU(TensorPtr x, TensorPtr alpha) : x(std::move(x)), alpha(std::move(alpha)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, alpha}; }

  TensorPtr x;
  TensorPtr alpha;
};

class ELU : public AutoGradFunction {
 public:
  ELU(TensorPtr x, TensorPtr alpha) : x(std::move(x)), alpha(std::move(alpha)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, alpha}; }

  TensorPtr x;
  TensorPtr alpha;
};

class LeakyReLU : public AutoGradFunction {
 public:
  LeakyReLU(TensorPtr x, TensorPtr alpha) : x(std::move(x)), alpha(std::move(alpha)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, alpha}; }

  TensorPtr x;
  TensorPtr alpha;
};

class SoftShrink : public AutoGradFunction {
 public:
  SoftShrink(TensorPtr x, TensorPtr lambda) : x(std::move(x)), lambda(std::move(lambda)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, lambda}; }

  TensorPtr x;
  TensorPtr lambda;
};

class SELU : public AutoGradFunction {
 public:
  SELU(TensorPtr x, TensorPtr alpha, TensorPtr scale)
      : x(std::move(x)), alpha(std::move(alpha)), scale(std::move(scale)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, alpha, scale}; }

  TensorPtr x;
  TensorPtr alpha;
  TensorPtr scale;
};

class SoftPlus : public AutoGradFunction {
 public:
  SoftPlus(TensorPtr x, TensorPtr beta, TensorPtr threshold)
      : x(std::move(x)), beta(std::move(beta)), threshold(std::move(threshold)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, beta, threshold}; }

  TensorPtr x;
  TensorPtr beta;
  TensorPtr threshold;
};

class Threshold : public AutoGradFunction {
 public:
  Threshold(TensorPtr x, TensorPtr threshold, TensorPtr k)
      : x(std::move(x)), threshold(std::move(threshold)), k(std::move(k)) {}
  common::Status Backward(const TensorPtr& gy) override;
  common::Result<TensorPtr> Forward() override;
  std::vector<TensorPtr> Operands() const override { return {x, threshold, k}; }

  TensorPtr x;
  TensorPtr threshold;
  TensorPtr k;
};

std::shared_ptr<Tan> NewTan(TensorPtr x);
std::shared_ptr<Tanh> NewTanh(TensorPtr x);
std::shared_ptr<GELU> NewGELU(TensorPtr x);
std::shared_ptr<HardSigmoid> NewHardSigmoid(TensorPtr x);
std::shared_ptr<HardTanh> NewHardTanh(TensorPtr x);
std::shared_ptr<ReLU> NewReLU(TensorPtr x);
std::shared_ptr<Mish> NewMish(TensorPtr x);
std::shared_ptr<Softsign> NewSoftsign(TensorPtr x);
std::shared_ptr<Sigmoid> NewSigmoid(TensorPtr x);
std::shared_ptr<Swish> NewSwish(TensorPtr x);
// The sigmoid-weighted linear unit: a Swish record.
std::shared_ptr<Swish> NewSiLU(TensorPtr x);
std::shared_ptr<SwishB> NewSwishB(TensorPtr x, TensorPtr beta);
std::shared_ptr<CELU> NewCELU(TensorPtr x, TensorPtr alpha);
std::shared_ptr<ELU> NewELU(TensorPtr x, TensorPtr alpha);
std::shared_ptr<LeakyReLU> NewLeakyReLU(TensorPtr x, TensorPtr alpha);
std::shared_ptr<SoftShrink> NewSoftShrink(TensorPtr x, TensorPtr lambda);
std::shared_ptr<SELU> NewSELU(TensorPtr x, TensorPtr alpha, TensorPtr scale);
std::shared_ptr<SoftPlus> NewSoftPlus(TensorPtr x, TensorPtr beta, TensorPtr threshold);
std::shared_ptr<Threshold> NewThreshold(TensorPtr x, TensorPtr threshold, TensorPtr k);

}  // namespace mirel::mat::gradfn
