// Scheduling of the nodes that compute beside the caller: the ready signal of a node, the
// process-wide operator semaphore and the fixed pool of worker threads that runs the tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace mirel::ag {

class Operator;

namespace internal {

// One step of a busy wait.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Calls `ready` in a busy loop for about `limit`; returns true as soon as it gives true. Waits on
// the graph are usually short (a task finishing a small operation), and a thread put to sleep
// takes far longer to wake than such a wait lasts.
template <typename Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds limit) {
  auto deadline = std::chrono::steady_clock::time_point::min();
  for (int i = 0;; ++i) {
    if (ready()) return true;
    CpuRelax();
    if ((i & 63) == 63) {
      const auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point::min()) {
        deadline = now + limit;
      } else if (now >= deadline) {
        return false;
      }
    }
  }
}

}  // namespace internal

// A one-shot signal: raised once, for good. Raising publishes with release semantics every write
// made before it; a wait returns with acquire semantics, so those writes are visible afterwards.
// Any number of threads may wait at once.
class ReadySignal {
 public:
  void Raise() {
    // Only a signal that a thread sleeps on costs a wake-up call.
    if (state_.exchange(kRaised, std::memory_order_acq_rel) == kSleepers) state_.notify_all();
  }
  bool Raised() const { return state_.load(std::memory_order_acquire) == kRaised; }
  // Returns once the signal is raised. A thread that is not running a task itself (a caller of
  // the graph) computes queued tasks meanwhile instead of sleeping.
  void Wait() const {
    if (!Raised()) WaitSlow();
  }

 private:
  void WaitSlow() const;

  // Not raised, nobody asleep on it / raised / not raised, some thread asleep on it.
  static constexpr std::uint32_t kClear = 0;
  static constexpr std::uint32_t kRaised = 1;
  static constexpr std::uint32_t kSleepers = 2;
  mutable std::atomic<std::uint32_t> state_{kClear};
};

// A counting semaphore whose capacity can be changed while it is in use (slots taken beyond a
// lowered capacity are simply not handed out again until enough have come back).
class CountingSemaphore {
 public:
  explicit CountingSemaphore(int capacity) : available_(capacity), capacity_(capacity) {}
  // Takes a slot when one is free, without waiting.
  bool TryAcquire();
  // Waits until a slot may be free (without taking it).
  void WaitForSlot();
  void Release();
  void SetCapacity(int capacity);
  int Capacity() const { return capacity_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> available_;
  std::atomic<int> capacity_;
  // Threads asleep in WaitForSlot: only then does Release need a wake-up call.
  std::atomic<int> sleepers_{0};
};

// The number of logical processors this process may run on (its affinity mask), at least 1.
int UsableProcessors();

// The capacity of the operator semaphore: twice UsableProcessors(), counted once at start-up,
// unless overridden with SetOperatorCapacity.
int OperatorCapacity();

// Replaces the capacity of the process-wide operator semaphore (for tests that need to simulate a
// machine with fewer processors). n must be at least 1; the worker pool grows when needed so
// that it always has at least as many workers as there are slots.
void SetOperatorCapacity(int n);

// Runs work(0), ..., work(n - 1), each a whole computation of its own (one sentence through a
// model, say), on up to UsableProcessors() threads at once, and returns when all have ended. Items
// are claimed in index order by the calling thread and by idle workers that join through helper
// tasks on free slots of the operator semaphore (none is waited for).
//
// The processors are one budget for both levels of parallelism: while every usable processor
// computes an item, the nodes that an item makes compute on its own thread (no hand-over) and its
// shared-out products stay on that thread; as the items run out, the threads still computing get
// the idle processors back for their nodes and parts. The values are the same either way.
void ForEachConcurrently(int n, const std::function<void(int)>& work);

namespace internal {

// Whether a node made on this thread that would compute beside the caller computes here instead:
// this thread computes an item of ForEachConcurrently and every usable processor does the same.
bool ComputeHere();

// The usable processors that threads other than this one keep busy with items of
// ForEachConcurrently.
int ProcessorsBusyWithOtherItems();

// Whether this thread computes an item of ForEachConcurrently.
bool OnItemThread();

// Marks the calling thread as computing items of ForEachConcurrently for its lifetime.
class ItemThreadScope {
 public:
  ItemThreadScope();
  ~ItemThreadScope();
  ItemThreadScope(const ItemThreadScope&) = delete;
  ItemThreadScope& operator=(const ItemThreadScope&) = delete;

 private:
  bool was_item_thread_;
};

// Takes a slot of the operator semaphore, waiting while all are taken. A caller that finds every
// slot taken computes queued tasks meanwhile (each of which gives its own slot back).
void AcquireOperatorSlot();

// Computes one queued task on this thread, when there is one and this thread is not running a
// task already (a task that waited for a later task of the queue could never finish). Returns
// whether it ran one.
bool RunOneQueued();

// Queues the forward computation of `node` on the worker pool, at once or, when some of its
// operands are nodes still computing beside the caller, as soon as the last of them is ready. The
// caller must hold a slot; the task computes the value, raises the node's signal, then gives the
// slot back. `starts_items`: the node is a helper that starts items of ForEachConcurrently, taken
// before other tasks and never by a thread that computes an item already.
void Submit(std::shared_ptr<Operator> node, bool starts_items = false);

// Takes a slot and queues `node` as a task beside the caller, like Run(true) does, but only when a
// slot is free at once; never waits. Returns whether the node was queued.
bool TrySubmit(const std::shared_ptr<Operator>& node, bool starts_items = false);

// Runs part(0), ..., part(parts - 1) and returns when all have ended. The calling thread computes
// parts itself; idle workers join in through helper tasks that take free slots of the operator
// semaphore (none is waited for), so a task may call this too. Each part runs exactly once.
void RunParts(int parts, const std::function<void(int)>& part);

}  // namespace internal
}  // namespace mirel::ag
