#include "mirel/ag/operator.h"

#include <utility>

#include "common/fatal.h"
#include "common/strings.h"

namespace mirel::ag {

namespace internal {

void ExecuteForward(Operator& node) {
  common::Result<TensorPtr> result = node.fn_->Forward();
  if (!result.ok()) {
    common::LogFatal(
        common::Sprintf("ag: error during forward pass: %s", result.error().message().c_str()));
  }
  node.value_ = std::move(result).value();
  if (node.forward_only_) {
    // Nobody reads the operator of a computed node that keeps no graph: it goes before the
    // signal publishes the value.
    node.operands_.clear();
    node.operands_.shrink_to_fit();
    node.fn_.reset();
  }
  // The signal publishes the value: it is raised only after the store above.
  if (node.beside_) node.broadcast_.Raise();
}

}  // namespace internal

namespace {
// Whether nodes made on this thread keep no graph (see ForwardOnlyScope).
thread_local bool t_forward_only = false;
// The release list of the outermost node destructor running on this thread, if any. Plain
// pointers, so that nothing here depends on the order in which thread-local objects go away.
thread_local std::vector<std::shared_ptr<const void>>* t_release_list = nullptr;
}  // namespace

Operator::~Operator() {
  // Nodes reached from this one are released by the loop below rather than from inside this
  // destructor: a nested node destructor only appends what it holds to the list.
  if (t_release_list != nullptr) {
    t_release_list->push_back(std::move(fn_));
    for (TensorPtr& t : operands_) t_release_list->push_back(std::move(t));
    return;
  }
  std::vector<std::shared_ptr<const void>> pending;
  pending.push_back(std::move(fn_));
  for (TensorPtr& t : operands_) pending.push_back(std::move(t));
  t_release_list = &pending;
  while (!pending.empty()) {
    std::shared_ptr<const void> last = std::move(pending.back());
    pending.pop_back();
    last.reset();
  }
  t_release_list = nullptr;
}

Operator::Operator(std::shared_ptr<AutoGradFunction> fn)
    : fn_(std::move(fn)), forward_only_(t_forward_only) {}

ForwardOnlyScope::ForwardOnlyScope() : was_forward_only_(t_forward_only) { t_forward_only = true; }

ForwardOnlyScope::~ForwardOnlyScope() { t_forward_only = was_forward_only_; }

std::shared_ptr<Operator> NewOperator(std::shared_ptr<AutoGradFunction> fn) {
  return std::make_shared<Operator>(std::move(fn));
}

std::shared_ptr<Operator> Operator::Run(bool async) {
  auto self = std::static_pointer_cast<Operator>(shared_from_this());
  // While every processor computes a graph of its own, handing the node to another thread would
  // only add the hand-over: it computes here.
  if (async && !internal::ComputeHere()) {
    beside_ = true;
    // The slot is taken before the task is queued; the worker gives it back after the signal.
    internal::AcquireOperatorSlot();
    internal::Submit(self);
    return self;
  }
  internal::ExecuteForward(*this);
  return self;
}

std::vector<TensorPtr> Operator::Operands() const {
  if (forward_only_) {
    // Before its value, the operands of such a node belong to its computation.
    Ready();
    return {};
  }
  once_operands_.Call([this] { operands_ = fn_->Operands(); });
  return operands_;
}

void Operator::AccGrad(const mat::Tensor& gradient) { Ready()->AccGrad(gradient); }

TensorPtr Operator::At(mat::Indices indices) const { return Ready()->At(indices); }

mat::float_::Slice Operator::Data() const { return Ready()->Data(); }

int Operator::Dims() const { return Ready()->Dims(); }

TensorPtr Operator::Grad() const { return Ready()->Grad(); }

bool Operator::HasGrad() const { return Grad() != nullptr; }

mat::float_::Float Operator::Item() const { return Ready()->Item(); }

bool Operator::RequiresGrad() const {
  once_requires_grad_.Call([this] {
    for (const TensorPtr& t : Operands()) {
      if (t == nullptr || !t->RequiresGrad()) continue;
      requires_grad_ = true;
      auto m = std::dynamic_pointer_cast<mat::Matrix>(Ready());
      if (m == nullptr) common::Panic("ag: the value of an operator is not a matrix");
      m->SetRequiresGrad(true);
      break;
    }
  });
  return requires_grad_;
}

void Operator::SetAt(const mat::Tensor& value, mat::Indices indices) {
  Ready()->SetAt(value, indices);
}

std::span<const int> Operator::Shape() const { return Ready()->Shape(); }

int Operator::Size() const { return Ready()->Size(); }

TensorPtr Operator::Value() const { return Ready(); }

void Operator::ZeroGrad() {
  if (HasGrad()) Ready()->ZeroGrad();
}

}  // namespace mirel::ag
