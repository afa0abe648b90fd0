#include "mirel/ag/scheduler.h"

#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fatal.h"
#include "mirel/ag/operator.h"

namespace mirel::ag {

namespace {

// Whether busy waits can pay off: with a single usable processor a spinning thread only delays
// the one it waits for.
bool SpinningPays() {
  static const bool pays = UsableProcessors() > 1;
  return pays;
}

// Threads asleep while waiting for a value or a slot. With a single usable processor the workers
// are woken only while some thread sleeps: otherwise the running caller computes the queued tasks
// itself when it needs their values or slots, without a switch to a worker and back.
std::atomic<int> g_blocked{0};

}  // namespace

bool CountingSemaphore::TryAcquire() {
  int available = available_.load(std::memory_order_relaxed);
  while (available > 0) {
    if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void CountingSemaphore::WaitForSlot() {
  if (SpinningPays() &&
      internal::SpinUntil([this] { return available_.load(std::memory_order_relaxed) > 0; },
                          std::chrono::microseconds(20))) {
    return;
  }
  int available = available_.load(std::memory_order_relaxed);
  while (available <= 0) {
    available_.wait(available, std::memory_order_relaxed);
    available = available_.load(std::memory_order_relaxed);
  }
}

void CountingSemaphore::Release() {
  available_.fetch_add(1, std::memory_order_release);
  available_.notify_all();
}

void CountingSemaphore::SetCapacity(int capacity) {
  const int old = capacity_.exchange(capacity, std::memory_order_relaxed);
  available_.fetch_add(capacity - old, std::memory_order_release);
  available_.notify_all();
}

int UsableProcessors() {
  // Grow the mask until the kernel accepts its size (machines with very many processors).
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (err != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

namespace {

constexpr int kMaxSpinners = 2;

// The fixed pool of workers, made once; the workers are detached and run until the process ends.
class WorkerPool {
 public:
  void EnsureWorkers(int n) {
    std::lock_guard lock(state_->mu);
    while (state_->workers < n) {
      std::thread(&WorkerPool::Work, state_).detach();
      ++state_->workers;
    }
  }

  // Takes the first queued node, if any.
  std::shared_ptr<Operator> TryPop() {
    if (state_->queued.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty()) return nullptr;
    return state_->PopLocked();
  }

  void Push(std::shared_ptr<Operator> node) {
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      state_->queue.push_back(std::move(node));
      // Sequentially consistent with the count of sleeping threads: a thread that goes to sleep
      // either sees this task or is seen here.
      state_->queued.fetch_add(1, std::memory_order_seq_cst);
      // Spinning workers find tasks without a wake-up; wake a sleeper for the tasks beyond them.
      wake = state_->sleepers > 0 &&
             static_cast<int>(state_->queue.size()) >
                 state_->spinners.load(std::memory_order_relaxed) &&
             WorkersWanted();
    }
    if (wake) state_->cv.notify_one();
  }

  bool HasQueued() const { return state_->queued.load(std::memory_order_relaxed) > 0; }

  // Wakes a sleeping worker when tasks are queued (a thread is about to sleep and must not leave
  // them behind).
  void WakeIfQueued() {
    if (state_->queued.load(std::memory_order_seq_cst) == 0) return;
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      wake = state_->sleepers > 0 && !state_->queue.empty();
    }
    if (wake) state_->cv.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Operator>> queue;
    // The queue's length, for workers that look for work without the lock.
    std::atomic<int> queued{0};
    // Workers looking for work in a busy loop; at most kMaxSpinners at a time, so that idle workers
    // do not take the processors from the ones that compute and from the callers.
    std::atomic<int> spinners{0};
    // Workers asleep on cv (guarded by mu).
    int sleepers = 0;
    int workers = 0;

    // Takes the first queued node; the lock must be held and the queue not empty.
    std::shared_ptr<Operator> PopLocked() {
      std::shared_ptr<Operator> node = std::move(queue.front());
      queue.pop_front();
      queued.fetch_sub(1, std::memory_order_relaxed);
      return node;
    }
  };

  static void Work(std::shared_ptr<State> state);

  // Whether queued tasks should wake workers: always with several usable processors; with a
  // single one only while some thread sleeps (a running caller computes them itself).
  static bool WorkersWanted() {
    return SpinningPays() || g_blocked.load(std::memory_order_seq_cst) > 0;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Scheduler {
  Scheduler() : default_capacity(2 * UsableProcessors()), semaphore(default_capacity) {}

  const int default_capacity;
  CountingSemaphore semaphore;
  std::once_flag pool_started;
  WorkerPool pool;
};

// The scheduler is never destroyed: detached workers still use it while the program exits (a task
// may even be the one that ends the program).
Scheduler& GetScheduler() {
  alignas(Scheduler) static unsigned char storage[sizeof(Scheduler)];
  static Scheduler* const scheduler = std::construct_at(reinterpret_cast<Scheduler*>(storage));
  return *scheduler;
}

// Marks the calling thread as asleep for its lifetime; on entry, wakes a worker for tasks already
// queued.
class BlockedScope {
 public:
  BlockedScope() {
    g_blocked.fetch_add(1, std::memory_order_seq_cst);
    GetScheduler().pool.WakeIfQueued();
  }
  ~BlockedScope() { g_blocked.fetch_sub(1, std::memory_order_seq_cst); }
  BlockedScope(const BlockedScope&) = delete;
  BlockedScope& operator=(const BlockedScope&) = delete;
};

// Whether this thread is computing a task (a worker always is, a caller while it helps).
thread_local bool t_in_task = false;

// Computes a queued node's value, raises its signal, then gives its slot back. The nodes that were
// waiting only on this one are queued then; with `keep_one`, the first of them is returned instead,
// for this thread to compute next.
std::shared_ptr<Operator> RunTask(std::shared_ptr<Operator> node, bool keep_one);

// The capacity is counted and the semaphore made when the program starts.
[[maybe_unused]] const bool kSchedulerReady = (GetScheduler(), true);

void WorkerPool::Work(std::shared_ptr<State> state) {
  std::shared_ptr<Operator> next;
  for (;;) {
    if (next != nullptr) {
      next = RunTask(std::move(next), true);
      continue;
    }
    std::shared_ptr<Operator> node;
    // Look for work for a short while before going to sleep.
    if (state->queued.load(std::memory_order_relaxed) == 0) {
      if (SpinningPays() &&
          state->spinners.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
        internal::SpinUntil([&] { return state->queued.load(std::memory_order_relaxed) > 0; },
                            std::chrono::microseconds(50));
      }
      state->spinners.fetch_sub(1, std::memory_order_relaxed);
    }
    bool wake_next;
    {
      std::unique_lock lock(state->mu);
      if (state->queue.empty()) {
        ++state->sleepers;
        state->cv.wait(lock, [&] { return !state->queue.empty(); });
        --state->sleepers;
      }
      node = state->PopLocked();
      // More work than this worker can take: pass the wake-up on.
      wake_next = !state->queue.empty() && state->sleepers > 0 && WorkersWanted();
    }
    if (wake_next) state->cv.notify_one();
    next = RunTask(std::move(node), true);
  }
}

}  // namespace

namespace internal {

struct SchedulerAccess {
  // Registers `later` to be queued once `node` is done; false when it is done already.
  static bool AddContinuation(Operator& node, const std::shared_ptr<Operator>& later) {
    std::lock_guard lock(node.continuations_mu_);
    if (node.done_) return false;
    node.continuations_.push_back(later);
    return true;
  }

  // Marks `node` done and returns the later nodes that were waiting on it alone.
  static std::vector<std::shared_ptr<Operator>> Finish(Operator& node) {
    std::vector<std::shared_ptr<Operator>> waiting;
    {
      std::lock_guard lock(node.continuations_mu_);
      node.done_ = true;
      waiting.swap(node.continuations_);
    }
    std::vector<std::shared_ptr<Operator>> ready;
    for (auto& later : waiting) {
      if (later->waiting_on_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ready.push_back(std::move(later));
    }
    return ready;
  }

  // Counts the operands of `node` that still compute and registers with each; returns true when
  // none does (the node can be queued at once).
  static bool Defer(const std::shared_ptr<Operator>& node) {
    node->waiting_on_.store(1, std::memory_order_relaxed);
    for (const TensorPtr& t : node->Operands()) {
      auto* op = dynamic_cast<Operator*>(t.get());
      if (op == nullptr || op->broadcast_ == nullptr || op->broadcast_->Raised()) continue;
      node->waiting_on_.fetch_add(1, std::memory_order_relaxed);
      if (!AddContinuation(*op, node)) node->waiting_on_.fetch_sub(1, std::memory_order_relaxed);
    }
    return node->waiting_on_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
};

}  // namespace internal

namespace {

std::shared_ptr<Operator> RunTask(std::shared_ptr<Operator> node, bool keep_one) {
  const bool was_in_task = t_in_task;
  t_in_task = true;
  internal::ExecuteForward(*node);
  // The slot goes back only once the value is stored and the node's signal raised.
  GetScheduler().semaphore.Release();
  std::vector<std::shared_ptr<Operator>> ready = internal::SchedulerAccess::Finish(*node);
  node.reset();
  t_in_task = was_in_task;
  std::shared_ptr<Operator> next;
  for (auto& later : ready) {
    if (keep_one && next == nullptr) {
      next = std::move(later);
    } else {
      GetScheduler().pool.Push(std::move(later));
    }
  }
  return next;
}

}  // namespace

void ReadySignal::WaitSlow() const {
  // Queued tasks (often the awaited one or its operands) are computed here rather than waited
  // for; the spin ends early when a new task is queued that this thread may take.
  for (;;) {
    while (!Raised() && internal::RunOneQueued()) {
    }
    if (Raised()) return;
    if (!SpinningPays()) break;
    WorkerPool& pool = GetScheduler().pool;
    const bool may_help = !t_in_task;
    if (!internal::SpinUntil([&] { return Raised() || (may_help && pool.HasQueued()); },
                             std::chrono::microseconds(20))) {
      break;
    }
  }
  if (Raised()) return;
  BlockedScope blocked;
  while (state_.load(std::memory_order_acquire) == 0) state_.wait(0, std::memory_order_acquire);
}

int OperatorCapacity() { return GetScheduler().semaphore.Capacity(); }

void SetOperatorCapacity(int n) {
  if (n < 1) common::Panic("ag: the operator capacity must be at least 1");
  Scheduler& s = GetScheduler();
  s.semaphore.SetCapacity(n);
  // A pool with fewer workers than slots could leave a queued task without a worker while every
  // worker waits on that task's value.
  s.pool.EnsureWorkers(n > s.default_capacity ? n : s.default_capacity);
}

namespace internal {

void AcquireOperatorSlot() {
  Scheduler& s = GetScheduler();
  for (;;) {
    if (s.semaphore.TryAcquire()) return;
    if (RunOneQueued()) continue;
    BlockedScope blocked;
    s.semaphore.WaitForSlot();
  }
}

bool RunOneQueued() {
  if (t_in_task) return false;
  std::shared_ptr<Operator> node = GetScheduler().pool.TryPop();
  if (node == nullptr) return false;
  RunTask(std::move(node), false);
  return true;
}

void Submit(std::shared_ptr<Operator> node) {
  Scheduler& s = GetScheduler();
  std::call_once(s.pool_started, [&s] {
    const int n = s.semaphore.Capacity();
    s.pool.EnsureWorkers(n > s.default_capacity ? n : s.default_capacity);
  });
  // A node whose operands still compute is queued by the task of the last of them.
  if (SchedulerAccess::Defer(node)) s.pool.Push(std::move(node));
}

}  // namespace internal
}  // namespace mirel::ag
