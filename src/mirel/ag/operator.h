// Operator nodes: a node holds one differentiable operator, computes its value as soon as it is
// made, and is itself a Tensor. Five kinds of node (two-operand addition, affine transformation,
// transposed product, product with a scalar, rectifier), and most row operators (see ag.h),
// compute beside the caller on a fixed pool of workers; every read of such a node waits until its
// value is ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mirel/ag/scheduler.h"
#include "mirel/mat/gradfn/function.h"
#include "mirel/mat/matrix.h"

namespace mirel::ag {

using mat::TensorPtr;
using AutoGradFunction = mat::gradfn::AutoGradFunction;

class Operator;

namespace internal {
struct SchedulerAccess;

// A once-guard whose fast path is one load and whose slow path is a plain mutex: unlike
// std::call_once, finishing the first call does not cost a system call, which matters for the many
// short-lived nodes of a forward pass.
class OnceGuard {
 public:
  template <typename F>
  void Call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    f();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// Computes the node's value: runs the operator's Forward (a failure ends the process through the
// plain logger), stores the value, then raises the node's ready signal when it has one.
void ExecuteForward(Operator& node);
}  // namespace internal

class Operator final : public mat::Tensor {
 public:
  // Use NewOperator: nodes live in std::shared_ptr handles.
  explicit Operator(std::shared_ptr<AutoGradFunction> fn);
  // Releases the operator (and through it the operands) without recursing through the whole
  // graph, so that dropping a very deep graph cannot exhaust the stack.
  ~Operator() override;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Starts the forward computation and returns this node. With async, the node gets its ready
  // signal, the caller takes a slot of the operator semaphore (waiting while all are taken) and the
  // value is computed on the worker pool; otherwise it is computed here before returning.
  std::shared_ptr<Operator> Run(bool async = false);

  // The operand list, taken from the operator once. A node made under a ForwardOnlyScope keeps no
  // graph: it waits for its value and reports no operands.
  std::vector<TensorPtr> Operands() const;

  // The operator this node runs (null once a node made under a ForwardOnlyScope has computed).
  const std::shared_ptr<AutoGradFunction>& Fn() const { return fn_; }

  // Tensor: each operation but RequiresGrad first waits for the value, then acts on it.
  void AccGrad(const mat::Tensor& gradient) override;
  TensorPtr At(mat::Indices indices) const override;
  mat::float_::Slice Data() const override;
  int Dims() const override;
  TensorPtr Grad() const override;
  bool HasGrad() const override;
  mat::float_::Float Item() const override;
  // Whether any operand requires a gradient, computed once; when one does, also sets the
  // requires-grad flag of the value matrix.
  bool RequiresGrad() const override;
  void SetAt(const mat::Tensor& value, mat::Indices indices) override;
  std::span<const int> Shape() const override;
  int Size() const override;
  TensorPtr Value() const override;
  void ZeroGrad() override;

 private:
  friend void internal::ExecuteForward(Operator& node);
  friend struct internal::SchedulerAccess;

  // Returns the stored value once it is ready.
  const TensorPtr& Ready() const {
    if (beside_) broadcast_.Wait();
    return value_;
  }

  // Stored once by the forward computation; absent until then.
  TensorPtr value_;
  mutable internal::OnceGuard once_operands_;
  mutable std::vector<TensorPtr> operands_;
  std::shared_ptr<AutoGradFunction> fn_;
  // Used only by a node that computes beside the caller (beside_, set before the node is handed
  // to anyone); raised once the value is stored. Kept in the node to spare an allocation.
  ReadySignal broadcast_;
  bool beside_ = false;
  // Made under a ForwardOnlyScope: the operator and the operands go once the value is stored.
  bool forward_only_ = false;
  // Fields of a gradient pass, which this system never runs.
  std::unique_ptr<ReadySignal> broadcast_grad_;
  std::int64_t pending_grads_ = 0;
  mutable internal::OnceGuard once_requires_grad_;
  mutable bool requires_grad_ = false;
  std::uint32_t backward_state_ = 0;

  // Scheduling of a node that computes beside the caller: its task is queued once every operand
  // node that computes beside the caller is ready, so that workers do not sit waiting on operands.
  // waiting_on_ counts the operands still computing (plus one while the node is being submitted);
  // first_continuation_ and more_continuations_ hold the later nodes waiting on this one until
  // done_ is set (most nodes have at most one, which then needs no allocation).
  std::atomic<int> waiting_on_{0};
  std::mutex continuations_mu_;
  std::shared_ptr<Operator> first_continuation_;
  std::vector<std::shared_ptr<Operator>> more_continuations_;
  bool done_ = false;
};

// A node for the operator, not yet run.
std::shared_ptr<Operator> NewOperator(std::shared_ptr<AutoGradFunction> fn);

// While an object of this class lives, the nodes made on its thread keep no graph behind them:
// once a node's value is computed, the node drops its operator and with it the operands, so that
// every intermediate value goes as soon as the last node that reads it has computed. A forward
// pass then holds its live values only, not the whole graph. For computations whose gradients are
// never taken: such a node reports no operands and requires no gradient once computed. Scopes
// nest.
class ForwardOnlyScope {
 public:
  ForwardOnlyScope();
  ~ForwardOnlyScope();
  ForwardOnlyScope(const ForwardOnlyScope&) = delete;
  ForwardOnlyScope& operator=(const ForwardOnlyScope&) = delete;

 private:
  bool was_forward_only_;
};

}  // namespace mirel::ag
