/*
 * Reports a file download's progress from a background thread. Start launches a thread that wakes
 * every interval to log the byte count so far, and Stop signals it through a condition variable,
 * then joins it after its final record. The copying side bumps an atomic count without locking;
 * the mutex guards only the stop flag.
 */
#include "draventa/pkg/downloader/progress.h"

#include <system_error>

#include "common/strings.h"

namespace draventa::downloader {

// Picks the largest unit the value reaches and prints two decimals, so 3000000 bytes gives
// 3000000/1048576 = "2.86 MiB".
std::string humanizeBytesSize(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n < kKiB) return common::Sprintf("%lld B", static_cast<long long>(n));
  if (n < kMiB) return common::Sprintf("%.2f KiB", static_cast<double>(n) / kKiB);
  if (n < kGiB) return common::Sprintf("%.2f MiB", static_cast<double>(n) / kMiB);
  return common::Sprintf("%.2f GiB", static_cast<double>(n) / kGiB);
}

downloadProgress::downloadProgress(std::int64_t content_length,
                                   const common::jsonlog::Logger& logger,
                                   std::chrono::milliseconds interval)
    : content_length_(content_length), logger_(logger), interval_(interval) {}

downloadProgress::~downloadProgress() { Stop(); }

common::Status downloadProgress::Start() {
  if (task_.joinable()) return common::OkStatus();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared so a reporter that was stopped can start again; otherwise the new thread would see
    // the old stop request and leave at once.
    stop_ = false;
  }
  // A thread the system cannot start (too many threads, no memory for its stack) fails the
  // start; the exception must not reach the HTTP client's code, which calls us.
  try {
    task_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return common::Error("cannot start the progress reporter: " +
                         common::ErrnoReason(e.code().value()));
  }
  return common::OkStatus();
}

void downloadProgress::Stop() {
  if (!task_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so the change cannot fall between the thread's predicate check and its
    // wait, where the notification would be lost and the stop delayed by an interval.
    stop_ = true;
  }
  stop_cv_.notify_one();
  task_.join();
}

void downloadProgress::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A fresh timer each round; the stop signal ends the wait early.
    if (stop_cv_.wait_for(lock, interval_, [this] { return stop_; })) break;
    // Logging runs unlocked so that a Stop arriving meanwhile is not held up by the logger.
    lock.unlock();
    Report();
    lock.lock();
  }
  lock.unlock();
  Report();
}

void downloadProgress::Report() const {
  const std::int64_t read = read_content_length();
  std::string message;
  // A declared length of 0 with bytes received shows only the count, since a percentage would
  // divide by zero.
  if (content_length_ < 0 || (content_length_ == 0 && read != 0)) {
    message = humanizeBytesSize(read) + " downloaded";
  } else if (read == content_length_) {
    message = humanizeBytesSize(read) + " (100%) downloaded";
  } else {
    // The percentage is rounded down: 999 of 1000 bytes shows 99%.
    message = common::Sprintf("%s of %s (%lld%%) downloaded", humanizeBytesSize(read).c_str(),
                              humanizeBytesSize(content_length_).c_str(),
                              static_cast<long long>(read * 100 / content_length_));
  }
  logger_.Debug().Msg(message);
}

}  // namespace draventa::downloader
