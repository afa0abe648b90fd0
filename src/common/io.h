// Reading the files that come from outside, writing to file descriptors, and the standard
// descriptors of the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

// A file open for reading that is known to be a regular file, closed with the object. Every
// reader of a file from outside (the files of a model folder) opens it this way: a pipe, a
// device or a folder in its place is refused at once instead of blocking the open, never ending
// or failing later in other words.
class InputFile {
 public:
  // Opens `path` for reading, following symbolic links; the open never waits (that of a pipe
  // without a writer would wait for one). A failed open is "open <path>: <reason>", and
  // `open_errno`, when given, receives its errno value (0 for every other failure). A folder is
  // "read <path>: is a directory", what a read of it would say; a pipe, a socket or a device,
  // which may never end or never answer, is "read <path>: not a regular file", with the reason
  // alone ("not a regular file") as the error's cause for callers that name the file themselves.
  static Result<InputFile> Open(const std::string& path, int* open_errno = nullptr);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size of the file when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads the file from the current offset to its end. A file of more than `max_bytes` is refused
  // without being read whole: "read <path>: larger than <max_bytes> bytes", with the reason alone
  // as the cause; a failed read is "read <path>: <reason>".
  Result<std::string> ReadAll(std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

  // Closes the file now: "close <path>: <reason>" when that fails (which matters little for a
  // file only read; the destructor ignores it).
  Status Close();

 private:
  InputFile(std::string path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole content of the regular file at `path`: InputFile::Open, then ReadAll(max_bytes),
// with their errors.
Result<std::string> ReadFileContent(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes all of `text` to `fd`, going on after short writes and after writes that a signal
// interrupted. Fails with the system's reason ("no space left on device"); what was written
// before the failure stays written. Writing nothing always succeeds.
Status WriteAll(int fd, std::string_view text);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later (a lock file, a temporary file) takes one of them. The use such a
// descriptor was closed for still fails as on a closed descriptor ("bad file descriptor"):
// descriptor 0 is opened for writing only, 1 and 2 for reading only. Call it first in main,
// before any file is opened.
void ReserveStandardDescriptors();

// Flushes standard output's stdio and iostream buffers. Fails with the reason when this flush
// fails or when a write through them failed earlier, whose reason stdio does not keep: a write
// of nothing finds it again for a descriptor that still fails, else the reason is "an earlier
// write failed".
Status FlushStandardOutput();

// FlushStandardOutput, then closes descriptor 1; a failed close (the last chance for a file
// system to report a lost write) fails with its reason.
Status CloseStandardOutput();

}  // namespace common
