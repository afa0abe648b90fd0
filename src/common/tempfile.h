// Temporary files that become a named file only once complete, and that never outlive the run
// that wrote them: each is held under an exclusive lock (flock) while its run is alive, is removed
// when the run ends by SIGINT, SIGTERM or SIGHUP, and is found and removed by a later run when the
// run was killed outright (RemoveStaleTempFiles), while those of a run still going are left alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

class TempFile {
 public:
  // Creates "<folder>/<prefix><16 hexadecimal digits><suffix>", empty, open for writing, with
  // permission bits 0666 before the file-creation mask, and takes its lock. Fails with the error
  // of opening the file; `error_number`, when given, receives its errno value.
  static Result<TempFile> Create(const std::string& folder, std::string_view prefix,
                                 std::string_view suffix, int* error_number = nullptr);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and removes it unless it was committed.
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Flushes the data to disk ("sync <path>: ..." on failure).
  Status Sync();
  // Flushes the data, renames the file to `target` (in the same file system) while still holding
  // its lock, makes the rename durable and closes the file. Errors name the failed step ("sync",
  // "rename", "close"); after a failed rename the file is still removed by the destructor.
  Status Commit(const std::string& target);

 private:
  TempFile(std::string path, int fd, int slot) : path_(std::move(path)), fd_(fd), slot_(slot) {}

  std::string path_;
  int fd_ = -1;
  int slot_ = -1;  // the signal-time removal entry, -1 when none
  bool committed_ = false;
};

// Removes the regular files in `folder` whose names `is_temp` accepts and that no live process
// holds locked, that is the temporary files of runs that were killed. Best effort: a file that
// cannot be opened, locked or removed stays. Returns the names removed.
std::vector<std::string> RemoveStaleTempFiles(const std::string& folder,
                                              const std::function<bool(std::string_view)>& is_temp);

// An exclusive lock on a file (flock), held until the object is destroyed. Locks taken through
// different opens of the file exclude each other, also within one process.
class FileLock {
 public:
  // Opens `path` (creating it, empty, 0666 before the mask, when missing) and waits until the
  // lock is free. A lock file that cannot be opened for writing (another user's, or one on a
  // read-only file system) is opened for reading, which locks as well. When the lock is still
  // taken after `notice_after`, calls `on_wait` once and goes on waiting. Fails with the error of
  // opening or locking the file.
  static Result<FileLock> Acquire(const std::string& path,
                                  const std::function<void()>& on_wait = nullptr,
                                  std::chrono::milliseconds notice_after = std::chrono::seconds(1));

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace common
