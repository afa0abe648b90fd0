// The operator contract shared by every differentiable operator, and the helpers the operators use
// to read their operands.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "mirel/mat/matrix.h"

namespace mirel::mat::gradfn {

// A differentiable operator: a record of operand tensors that computes its value from the
// operands' values (`Forward`) and hands each operand its share of a gradient (`Backward`).
class AutoGradFunction {
 public:
  virtual ~AutoGradFunction() = default;

  // Takes the gradient of the operator's value and delivers each operand its share through
  // `AccGrad` (only to operands that require a gradient, unless the operator says otherwise).
  virtual common::Status Backward(const TensorPtr& gy) = 0;
  // Computes the operator's value as a new matrix.
  virtual common::Result<TensorPtr> Forward() = 0;
  // The operand tensors, in field order.
  virtual std::vector<TensorPtr> Operands() const = 0;
};

// The value of an operand as a matrix (waiting for it when the operand is an operator node). An
// absent operand, or a value that is not a matrix, stops the program.
MatrixPtr ValueOf(const TensorPtr& t);

// The single value of a scalar operand as a 64-bit float.
double ScalarOf(const TensorPtr& t);

// Whether t is present and requires a gradient.
bool NeedsGrad(const TensorPtr& t);

// "fn: matrices have incompatible dimensions".
common::Error IncompatibleDimensions();

}  // namespace mirel::mat::gradfn
