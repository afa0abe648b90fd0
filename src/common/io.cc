#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/strings.h"

namespace common {

Result<InputFile> InputFile::Open(const std::string& path, int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; on a regular file, the only
  // kind kept, it changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (open_errno != nullptr) *open_errno = err;
    return PathError("open", path, err);
  }
  InputFile file(path, fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::Wrap("read " + path, Error("not a regular file"));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> InputFile::ReadAll(std::size_t max_bytes) {
  const auto too_large = [&] {
    return Error::Wrap("read " + path_, Error(Sprintf("larger than %zu bytes", max_bytes)));
  };
  if (size_ > max_bytes) return too_large();
  // Room for the size at the open and one byte more, which finds the end without growing; a file
  // that grows meanwhile is read on, up to one byte past the bound.
  const std::size_t limit =
      max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  std::string content(static_cast<std::size_t>(size_) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled >= limit) return too_large();
      content.resize(std::min(std::max<std::size_t>(filled * 2, 65536), limit));
    }
    const ssize_t n = ::read(fd_, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

Status InputFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return PathError("close", path_, errno);
  return OkStatus();
}

Result<std::string> ReadFileContent(const std::string& path, std::size_t max_bytes) {
  ASSIGN_OR_RETURN(InputFile file, InputFile::Open(path));
  return file.ReadAll(max_bytes);
}

Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoReason(errno));
    }
    if (n == 0) return Error("the write made no progress");  // never seen, but not looped on
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int flags = fd == 0 ? O_WRONLY : O_RDONLY;
    // The lowest free descriptor is `fd`, as the ones below it are open by now.
    int opened = ::open("/dev/null", flags);
    // Without /dev/null (a bare chroot), the root folder holds the place as well.
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Status FlushStandardOutput() {
  std::cout.flush();
  const bool stream_failed = std::cout.bad();
  if (std::fflush(stdout) != 0) return Error(ErrnoReason(errno));
  if (std::ferror(stdout) || stream_failed) {
    if (::write(STDOUT_FILENO, "", 0) < 0) return Error(ErrnoReason(errno));
    return Error("an earlier write failed");
  }
  return OkStatus();
}

Status CloseStandardOutput() {
  RETURN_IF_ERROR(FlushStandardOutput());
  // After EINTR the descriptor is closed all the same on Linux, and nothing says what became of
  // the data; only a definite failure is reported.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) return Error(ErrnoReason(errno));
  return OkStatus();
}

}  // namespace common
