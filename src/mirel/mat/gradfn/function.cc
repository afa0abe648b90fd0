/*
 * Helpers the operators use to read operands: ValueOf and ScalarOf stop the program on an absent
 * operand rather than return an error, and NeedsGrad counts an absent tensor as needing no
 * gradient.
 */
#include "mirel/mat/gradfn/function.h"

#include "common/fatal.h"

namespace mirel::mat::gradfn {

MatrixPtr ValueOf(const TensorPtr& t) {
  if (t == nullptr) common::Panic("fn: missing operand");
  MatrixPtr m = std::dynamic_pointer_cast<Matrix>(t->Value());
  if (m == nullptr) common::Panic("fn: the value of an operand is not a matrix");
  return m;
}

double ScalarOf(const TensorPtr& t) {
  if (t == nullptr) common::Panic("fn: missing operand");
  return t->Item().F64();
}

bool NeedsGrad(const TensorPtr& t) { return t != nullptr && t->RequiresGrad(); }

common::Error IncompatibleDimensions() {
  return common::Error("fn: matrices have incompatible dimensions");
}

}  // namespace mirel::mat::gradfn
