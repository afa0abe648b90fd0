#include "mirel/ag/scheduler.h"

#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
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

// Threads computing items of ForEachConcurrently, and whether this thread is one of them.
std::atomic<int> g_item_threads{0};
thread_local bool t_item_thread = false;

int Processors() {
  static const int n = UsableProcessors();
  return n;
}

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
  // Sequentially consistent with Release: either it sees this sleeper or the check below sees
  // its slot.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  int available = available_.load(std::memory_order_seq_cst);
  while (available <= 0) {
    available_.wait(available, std::memory_order_relaxed);
    available = available_.load(std::memory_order_relaxed);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void CountingSemaphore::Release() {
  available_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) available_.notify_all();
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

// The processors that idle workers may spin on looking for work, so that a computation shared out
// in parts finds workers awake (waking a sleeping one takes far longer than most parts last): the
// usable processors but one, which is left to a caller, less those that workers compute tasks on.
// A spinner beyond them would only take a processor from a thread that computes. A spin lasts at
// most 50 us.
int SpinBudget() {
  static const int n = UsableProcessors() - 1;
  return n;
}

// The fixed pool of workers, made once; the workers are detached and run until the process ends.
//
// Wake-ups are costly (a system call for the waker, a switch for the woken), so they are rationed:
// a queued task wakes a sleeping worker only when no worker is looking for work, and a woken worker
// counts as looking from the moment it is woken. A worker that takes a task and leaves more queued
// with nobody looking wakes the next.
class WorkerPool {
 public:
  void EnsureWorkers(int n) {
    std::lock_guard lock(state_->mu);
    while (state_->workers < n) {
      std::thread(&WorkerPool::Work, state_).detach();
      ++state_->workers;
    }
  }

  // Takes the first queued node, if any; a thread that computes an item of ForEachConcurrently
  // leaves the helpers that start items to other threads.
  std::shared_ptr<Operator> TryPop(bool may_start_items) {
    if (state_->queued.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard lock(state_->mu);
    if (state_->Empty()) return nullptr;
    if (!may_start_items) {
      if (state_->queue.empty()) return nullptr;
      std::shared_ptr<Operator> node = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->queued.fetch_sub(1, std::memory_order_relaxed);
      state_->tasks_queued.fetch_sub(1, std::memory_order_relaxed);
      return node;
    }
    return state_->PopLocked();
  }

  // `starts_items`: the node is a helper that starts items of ForEachConcurrently.
  void Push(std::shared_ptr<Operator> node, bool starts_items = false) {
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      if (starts_items) {
        state_->item_starters.push_back(std::move(node));
      } else {
        state_->queue.push_back(std::move(node));
        state_->tasks_queued.fetch_add(1, std::memory_order_relaxed);
      }
      // Sequentially consistent with the count of sleeping threads: a thread that goes to sleep
      // either sees this task or is seen here.
      state_->queued.fetch_add(1, std::memory_order_seq_cst);
      wake = state_->spinning == 0 && state_->WakeLocked();
    }
    if (wake) state_->cv.notify_one();
  }

  // Whether a task is queued that a thread may take (see TryPop).
  bool HasQueued(bool may_start_items) const {
    return (may_start_items ? state_->queued : state_->tasks_queued)
               .load(std::memory_order_relaxed) > 0;
  }

  // Wakes a sleeping worker when tasks are queued and no worker looks for them (a thread is about
  // to sleep and must not leave them behind).
  void WakeIfQueued() {
    if (state_->queued.load(std::memory_order_seq_cst) == 0) return;
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      wake = !state_->Empty() && state_->spinning == 0 && state_->WakeLocked();
    }
    if (wake) state_->cv.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Operator>> queue;
    // Helpers that start items of ForEachConcurrently: taken before the other tasks, and only by
    // threads that do not compute an item already (an item thread waiting for a value would take
    // them from the workers and could not start them).
    std::deque<std::shared_ptr<Operator>> item_starters;
    // The length of both queues and of the first, for threads that look for work without the lock.
    std::atomic<int> queued{0};
    std::atomic<int> tasks_queued{0};
    // Guarded by mu: workers looking for work (spinning, or woken and not yet back to the queue);
    // spinners and running workers stay within SpinBudget() when one starts to spin of its own
    // accord, so that idle workers do not take the processors from the ones that compute and from
    // the callers.
    int spinning = 0;
    // Guarded by mu: workers asleep on cv, wake-ups granted to them and not yet taken, workers.
    int sleepers = 0;
    int wakes = 0;
    int workers = 0;
    // Workers computing a task.
    std::atomic<int> running{0};

    bool Empty() const { return queue.empty() && item_starters.empty(); }

    // Takes the first queued node, item starters first; the lock must be held and a queue not
    // empty.
    std::shared_ptr<Operator> PopLocked() {
      std::shared_ptr<Operator> node;
      if (!item_starters.empty()) {
        node = std::move(item_starters.front());
        item_starters.pop_front();
      } else {
        node = std::move(queue.front());
        queue.pop_front();
        tasks_queued.fetch_sub(1, std::memory_order_relaxed);
      }
      queued.fetch_sub(1, std::memory_order_relaxed);
      return node;
    }

    // Grants a wake-up to a sleeping worker, who counts as looking from now on; the caller
    // notifies cv after unlocking when this returns true.
    bool WakeLocked() {
      if (sleepers - wakes <= 0 || !WorkersWanted()) return false;
      ++wakes;
      ++spinning;
      return true;
    }

    // After a worker took a task (`was_looking`: while counted as looking): whether to wake
    // another (more work than takers), which is then granted.
    bool AfterPopLocked(bool was_looking) {
      if (was_looking) --spinning;
      return spinning == 0 && !Empty() && WakeLocked();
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
  // Whether this worker is counted in state->spinning.
  bool looking = false;
  for (;;) {
    if (next != nullptr) {
      state->running.fetch_add(1, std::memory_order_relaxed);
      while (next != nullptr) next = RunTask(std::move(next), true);
      state->running.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    bool wake = false;
    {
      std::unique_lock lock(state->mu);
      bool spun = false;
      for (;;) {
        if (!state->Empty()) {
          next = state->PopLocked();
          wake = state->AfterPopLocked(looking);
          looking = false;
          break;
        }
        // Look for work for a short while before going to sleep.
        if (!spun && SpinningPays() &&
            (looking ||
             state->spinning + state->running.load(std::memory_order_relaxed) < SpinBudget())) {
          if (!looking) ++state->spinning;
          looking = true;
          spun = true;
          lock.unlock();
          internal::SpinUntil([&] { return state->queued.load(std::memory_order_relaxed) > 0; },
                              std::chrono::microseconds(50));
          lock.lock();
          continue;
        }
        if (looking) --state->spinning;
        ++state->sleepers;
        state->cv.wait(lock, [&] { return state->wakes > 0; });
        --state->wakes;
        --state->sleepers;
        // The waker counted this worker as looking.
        looking = true;
        spun = false;
      }
    }
    if (wake) state->cv.notify_one();
  }
}

}  // namespace

namespace internal {

struct SchedulerAccess {
  static void MarkBeside(Operator& node) { node.beside_ = true; }

  // Registers `later` to be queued once `node` is done; false when it is done already.
  static bool AddContinuation(Operator& node, const std::shared_ptr<Operator>& later) {
    std::lock_guard lock(node.continuations_mu_);
    if (node.done_) return false;
    if (node.first_continuation_ == nullptr) {
      node.first_continuation_ = later;
    } else {
      node.more_continuations_.push_back(later);
    }
    return true;
  }

  // Marks `node` done and calls `ready` with each later node that was waiting on it alone.
  template <typename Ready>
  static void Finish(Operator& node, Ready ready) {
    std::shared_ptr<Operator> first;
    std::vector<std::shared_ptr<Operator>> more;
    {
      std::lock_guard lock(node.continuations_mu_);
      node.done_ = true;
      first = std::move(node.first_continuation_);
      more.swap(node.more_continuations_);
    }
    const auto pass = [&ready](std::shared_ptr<Operator>& later) {
      if (later != nullptr && later->waiting_on_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ready(std::move(later));
    };
    pass(first);
    for (auto& later : more) pass(later);
  }

  // Counts the operands of `node` that still compute and registers with each; returns true when
  // none does (the node can be queued at once).
  static bool Defer(const std::shared_ptr<Operator>& node) {
    node->waiting_on_.store(1, std::memory_order_relaxed);
    // The stored operand list itself: a copy would cost an allocation per node.
    node->once_operands_.Call([&node] { node->operands_ = node->fn_->Operands(); });
    for (const TensorPtr& t : node->operands_) {
      // Operator is final: comparing the dynamic type is enough, and cheaper than a cast.
      if (t == nullptr || typeid(*t) != typeid(Operator)) continue;
      auto* op = static_cast<Operator*>(t.get());
      if (!op->beside_ || op->broadcast_.Raised()) continue;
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
  std::shared_ptr<Operator> next;
  internal::SchedulerAccess::Finish(*node, [&](std::shared_ptr<Operator> later) {
    if (keep_one && next == nullptr) {
      next = std::move(later);
    } else {
      GetScheduler().pool.Push(std::move(later));
    }
  });
  node.reset();
  t_in_task = was_in_task;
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
    const bool may_start_items = !t_item_thread;
    if (!internal::SpinUntil(
            [&] { return Raised() || (may_help && pool.HasQueued(may_start_items)); },
            std::chrono::microseconds(20))) {
      break;
    }
  }
  if (Raised()) return;
  BlockedScope blocked;
  std::uint32_t state = state_.load(std::memory_order_acquire);
  while (state != kRaised) {
    // Announce the sleeper, so that raising the signal wakes it.
    if (state == kClear &&
        !state_.compare_exchange_weak(state, kSleepers, std::memory_order_acquire)) {
      continue;
    }
    state_.wait(kSleepers, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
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

ItemThreadScope::ItemThreadScope() : was_item_thread_(t_item_thread) {
  if (!was_item_thread_) g_item_threads.fetch_add(1, std::memory_order_relaxed);
  t_item_thread = true;
}

ItemThreadScope::~ItemThreadScope() {
  if (!was_item_thread_) g_item_threads.fetch_sub(1, std::memory_order_relaxed);
  t_item_thread = was_item_thread_;
}

bool OnItemThread() { return t_item_thread; }

bool ComputeHere() {
  return t_item_thread && g_item_threads.load(std::memory_order_relaxed) >= Processors();
}

int ProcessorsBusyWithOtherItems() {
  const int n = g_item_threads.load(std::memory_order_relaxed) - (t_item_thread ? 1 : 0);
  return n > 0 ? n : 0;
}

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
  std::shared_ptr<Operator> node = GetScheduler().pool.TryPop(!t_item_thread);
  if (node == nullptr) return false;
  RunTask(std::move(node), false);
  return true;
}

void Submit(std::shared_ptr<Operator> node, bool starts_items) {
  Scheduler& s = GetScheduler();
  std::call_once(s.pool_started, [&s] {
    const int n = s.semaphore.Capacity();
    s.pool.EnsureWorkers(n > s.default_capacity ? n : s.default_capacity);
  });
  // A node whose operands still compute is queued by the task of the last of them.
  if (SchedulerAccess::Defer(node)) s.pool.Push(std::move(node), starts_items);
}

bool TrySubmit(const std::shared_ptr<Operator>& node, bool starts_items) {
  if (!GetScheduler().semaphore.TryAcquire()) return false;
  SchedulerAccess::MarkBeside(*node);
  Submit(node, starts_items);
  return true;
}

}  // namespace internal
}  // namespace mirel::ag
