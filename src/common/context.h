// Cancellation contexts: how a caller tells a long operation (a task, a decoding loop) that it no
// longer wants the result.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace common::context {

// Tells a long operation whether its caller still wants the result. Copies share one state.
class Context {
 public:
  // A context that is never cancelled and has no deadline.
  Context() = default;
  explicit Context(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  // True once the context has been cancelled; a background context never is.
  bool Done() const { return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Cancels the context made with it; calling it again does nothing more.
struct CancelFunc {
  std::shared_ptr<std::atomic<bool>> cancelled;
  void operator()() const { cancelled->store(true, std::memory_order_release); }
};

// A context that is never cancelled and has no deadline.
inline Context Background() { return Context(); }

// A context and the function that cancels it.
inline std::pair<Context, CancelFunc> WithCancel() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {Context(flag), CancelFunc{flag}};
}

}  // namespace common::context
