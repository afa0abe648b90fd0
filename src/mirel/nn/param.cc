/*
 * Creates and checks the holders behind a model's values. NewParam gives a param its own trainable
 * copy of a matrix, Buf puts a tensor behind a gradient blocker, and Validate rejects a holder
 * read from a file with no value in it.
 */
#include "mirel/nn/param.h"

#include "common/fatal.h"
#include "mirel/ag/ag.h"

namespace mirel::nn {

ParamPtr Param::WithGrad(bool flag) {
  Matrix->SetRequiresGrad(flag);
  return std::static_pointer_cast<Param>(shared_from_this());
}

void Param::ReplaceValue(mat::MatrixPtr m) {
  Matrix = std::move(m);
  State.reset();
}

common::Status Param::Validate() const {
  if (!Matrix) return common::Error("nn: stored param has no matrix");
  return common::OkStatus();
}

common::Status Buffer::Validate() const {
  if (!Tensor) return common::Error("nn: stored buffer has no tensor");
  return common::OkStatus();
}

ParamPtr NewParam(const mat::MatrixPtr& m) {
  if (!m) common::Panic("nn: cannot create a new param with a nil value");
  auto p = std::make_shared<Param>();
  // Turning on requires-grad on the copy leaves the flag of the caller's matrix as it was.
  p->Matrix = m->Clone();
  p->Matrix->SetRequiresGrad(true);
  return p;
}

BufferPtr Buf(const mat::TensorPtr& t) {
  auto b = std::make_shared<Buffer>();
  b->Tensor = ag::StopGrad(t);
  return b;
}

}  // namespace mirel::nn
