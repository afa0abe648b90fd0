// Progress records of one file download, written by a task beside the copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/jsonlog.h"

namespace draventa::downloader {

// A byte count in binary units: "1023 B", "1.00 KiB", "4.88 KiB", "1024.00 KiB", "1.00 GiB".
std::string humanizeBytesSize(std::int64_t n);

// Reports the bytes copied so far as a debug record every interval while running, and once more
// when stopped. The copying side counts through Write; the reporter reads the count atomically.
class downloadProgress {
 public:
  // `content_length` is the declared length of the body, -1 when unknown.
  downloadProgress(std::int64_t content_length, const common::jsonlog::Logger& logger,
                   std::chrono::milliseconds interval);
  downloadProgress(const downloadProgress&) = delete;
  downloadProgress& operator=(const downloadProgress&) = delete;
  // Stops a running reporter.
  ~downloadProgress();

  // Starts the reporter task. Fails with "cannot start the progress reporter: <reason>" when the
  // system cannot start a thread.
  common::Status Start();
  // Stops the reporter task and waits until it has written its last record. Safe to call when
  // not running.
  void Stop();
  // Counts a chunk of copied bytes; returns its length.
  std::size_t Write(std::size_t n) {
    read_content_length_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return n;
  }

  std::int64_t read_content_length() const {
    return read_content_length_.load(std::memory_order_relaxed);
  }

 private:
  void Run();
  void Report() const;

  const std::int64_t content_length_;
  std::atomic<std::int64_t> read_content_length_{0};
  const common::jsonlog::Logger& logger_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread task_;
};

}  // namespace draventa::downloader
