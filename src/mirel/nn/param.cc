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

ParamPtr NewParam(const mat::MatrixPtr& m) {
  if (!m) common::Panic("nn: cannot create a new param with a nil value");
  auto p = std::make_shared<Param>();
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
