// Sharing one computation out in parts: the caller computes parts itself while idle workers join
// in through small helper tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "mirel/ag/operator.h"
#include "mirel/ag/scheduler.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/function.h"

namespace mirel::ag::internal {
namespace {

// The parts still to hand out and the parts finished. A part is claimed by taking the next number;
// the body is only ever called for a claimed part, and every claimed part ends before RunParts
// returns, so a helper that starts late finds nothing to claim and never touches the body.
struct PartsJob {
  PartsJob(int parts, const std::function<void(int)>* part, bool items = false)
      : parts(parts), part(part), items(items) {}

  void Work() {
    if (items) {
      // A thread that finds nothing left to claim does not count as computing an item.
      if (next.load(std::memory_order_relaxed) >= parts) return;
      ItemThreadScope scope;
      WorkParts();
      return;
    }
    WorkParts();
  }

  void WorkParts() {
    for (int i = next.fetch_add(1, std::memory_order_relaxed); i < parts;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      (*part)(i);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) done.notify_all();
    }
  }

  const int parts;
  const std::function<void(int)>* part;
  // Whole computations of ForEachConcurrently rather than parts of one.
  const bool items;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  // Helpers still to be queued by the helpers that start (see RunParts).
  std::atomic<int> recruits{0};
};

// Queues a helper task for the job when a slot is free; returns whether it did.
bool SubmitHelper(const std::shared_ptr<PartsJob>& job, bool starts_items = false);

// A helper task: claims and computes parts until none is left. Its value is a 1 x 1 zero that no
// one reads; it has no operands and no gradient.
class PartsHelper final : public mat::gradfn::AutoGradFunction {
 public:
  explicit PartsHelper(std::shared_ptr<PartsJob> job) : job_(std::move(job)) {}
  common::Status Backward(const mat::TensorPtr&) override { return common::OkStatus(); }
  common::Result<mat::TensorPtr> Forward() override {
    if (!job_->items) {
      // Each helper that starts queues up to two more, so that the caller queues one only.
      for (int r = 0; r < 2 && job_->next.load(std::memory_order_relaxed) < job_->parts; ++r) {
        if (job_->recruits.fetch_sub(1, std::memory_order_relaxed) <= 0 || !SubmitHelper(job_))
          break;
      }
    }
    // A thread that computes an item already (it took this helper from the queue while waiting)
    // does not start another: that item could wait for the one this thread holds. The items of
    // the job are claimed by its caller and the other helpers.
    if (!job_->items || !OnItemThread()) job_->Work();
    job_.reset();
    return mat::TensorPtr(mat::Scalar<float>(0));
  }
  std::vector<mat::TensorPtr> Operands() const override { return {}; }

 private:
  std::shared_ptr<PartsJob> job_;
};

bool SubmitHelper(const std::shared_ptr<PartsJob>& job, bool starts_items) {
  return TrySubmit(NewOperator(std::make_shared<PartsHelper>(job)), starts_items);
}

}  // namespace

void RunParts(int parts, const std::function<void(int)>& part) {
  if (parts <= 0) return;
  if (parts == 1) {
    part(0);
    return;
  }
  static const int usable = UsableProcessors();
  // Processors that compute other items of ForEachConcurrently are not idle.
  const int helpers = std::min(parts, usable - ProcessorsBusyWithOtherItems()) - 1;
  if (helpers <= 0) {
    for (int i = 0; i < parts; ++i) part(i);
    return;
  }
  auto job = std::make_shared<PartsJob>(parts, &part);
  // Queuing a task costs the caller time that its own parts wait for: it queues one helper, and
  // the helpers queue the others as they start.
  job->recruits.store(helpers - 1, std::memory_order_relaxed);
  SubmitHelper(job);
  job->Work();
  // The parts still running were claimed by threads that are computing them: the wait is short.
  if (!SpinUntil([&] { return job->done.load(std::memory_order_acquire) == parts; },
                 std::chrono::microseconds(200))) {
    for (int d = job->done.load(std::memory_order_acquire); d != parts;
         d = job->done.load(std::memory_order_acquire)) {
      job->done.wait(d, std::memory_order_acquire);
    }
  }
}

}  // namespace mirel::ag::internal

namespace mirel::ag {

void ForEachConcurrently(int n, const std::function<void(int)>& work) {
  if (n <= 0) return;
  auto job = std::make_shared<internal::PartsJob>(n, &work, /*items=*/true);
  static const int usable = UsableProcessors();
  const int helpers = std::min(n, usable) - 1;
  for (int h = 0; h < helpers; ++h) {
    if (!internal::SubmitHelper(job, /*starts_items=*/true)) break;
  }
  job->Work();
  // Items take long: the wait sleeps at once.
  for (int d = job->done.load(std::memory_order_acquire); d != n;
       d = job->done.load(std::memory_order_acquire)) {
    job->done.wait(d, std::memory_order_acquire);
  }
}

}  // namespace mirel::ag
