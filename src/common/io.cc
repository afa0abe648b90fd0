#include "common/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "common/strings.h"

namespace common {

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
