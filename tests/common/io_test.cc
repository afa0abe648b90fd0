#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/temp_folder.h"

namespace common {
namespace {

// What is not a regular file is refused at the open, without waiting for a pipe's writer or
// reading a device that never ends; the refusal names the file and keeps its reason apart.
TEST(InputFileTest, OnlyRegularFilesAreOpened) {
  testing_support::TempFolder dir;
  const std::string fifo = dir.File("fifo"), folder = dir.File("folder"), zero = dir.File("zero"),
                    socket = dir.File("socket"), missing = dir.File("missing");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink("/dev/zero", zero);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    std::string message;
    std::string reason;  // the cause, when the refusal keeps one
    int open_errno;
  };
  const Case cases[] = {
      {fifo, "read " + fifo + ": not a regular file", "not a regular file", 0},
      {zero, "read " + zero + ": not a regular file", "not a regular file", 0},
      {"/dev/null", "read /dev/null: not a regular file", "not a regular file", 0},
      {folder, "read " + folder + ": is a directory", "", 0},
      {socket, "open " + socket + ": no such device or address", "", ENXIO},
      {missing, "open " + missing + ": no such file or directory", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int open_errno = -1;
    Result<InputFile> file = InputFile::Open(c.path, &open_errno);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), c.message);
    EXPECT_EQ(file.error().cause() ? file.error().cause()->message() : "", c.reason);
    EXPECT_EQ(open_errno, c.open_errno);
    EXPECT_FALSE(ReadFileContent(c.path).ok());
  }
  ::close(listener);
}

TEST(InputFileTest, ReadsWholeFilesWithinTheBound) {
  testing_support::TempFolder dir;
  const std::string empty = dir.Write("empty", "");
  const std::string text = dir.Write("text", std::string("a\0b\n", 4) + std::string(70000, 'x'));

  int open_errno = -1;
  Result<InputFile> file = InputFile::Open(text, &open_errno);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(open_errno, 0);
  EXPECT_EQ(file->size(), 70004u);
  EXPECT_EQ(file->path(), text);
  Result<std::string> content = file->ReadAll(70004);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, std::string("a\0b\n", 4) + std::string(70000, 'x'));
  EXPECT_TRUE(file->Close().ok());

  Result<std::string> none = ReadFileContent(empty, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  Result<std::string> over = ReadFileContent(text, 70003);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + text + ": larger than 70003 bytes");
  ASSERT_TRUE(over.error().cause().has_value());
  EXPECT_EQ(over.error().cause()->message(), "larger than 70003 bytes");
}

extern "C" void IgnoreSignalForIoTest(int) {}

// A writer blocked on a full pipe is interrupted by signals (without SA_RESTART) and gets short
// writes; every byte still arrives, in order.
TEST(WriteAllTest, DeliversEverythingThroughShortAndInterruptedWrites) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = IgnoreSignalForIoTest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + ',';
  Status written;
  std::thread writer([&] {
    written = WriteAll(fds[1], text);
    ::close(fds[1]);
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes arrived";
}

TEST(WriteAllTest, ReportsTheSystemsReason) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(read_only, 0);
  struct Case {
    int fd;
    std::string text;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {full, "x", "no space left on device"},
      {read_only, "x", "bad file descriptor"},
      {read_only, "", nullptr},  // nothing to write
  };
  for (const Case& c : cases) {
    const Status s = WriteAll(c.fd, c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  ::close(full);
  ::close(read_only);
}

// Runs `body` in a child process and returns its exit status (-1 when a signal ended it).
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Closed standard descriptors are held, so a file opened later gets another number, and a write
// to a closed standard output still fails.
TEST(StandardDescriptorsTest, ClosedOnesAreHeldAndStillFail) {
  const int status = InChild([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ReserveStandardDescriptors();
    const int file = ::open("/dev/zero", O_RDONLY);
    if (file <= STDERR_FILENO) return 1;
    char c;
    if (::write(STDOUT_FILENO, "x", 1) != -1 || errno != EBADF) return 2;
    if (::write(STDERR_FILENO, "x", 1) != -1 || errno != EBADF) return 3;
    if (::read(STDIN_FILENO, &c, 1) != -1 || errno != EBADF) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);

  // Open ones are left as they are.
  EXPECT_EQ(InChild([] {
              const int out = ::open("/dev/full", O_WRONLY);
              if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 1;
              ReserveStandardDescriptors();
              return ::write(STDOUT_FILENO, "x", 1) == -1 && errno == ENOSPC ? 0 : 2;
            }),
            0);
}

// A write through stdio that failed earlier (as the converter's progress line does, unchecked) is
// reported with its reason, although the stdio buffer is empty by then.
TEST(StandardDescriptorsTest, FlushReportsAnEarlierFailedStdioWrite) {
  struct Case {
    const char* name;
    const char* target;  // standard output
    bool stdio_write;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {"earlier write to a full device", "/dev/full", true, "no space left on device"},
      {"nothing written", "/dev/full", false, nullptr},
      {"written", "/dev/null", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit status: 0 as wanted, 1 otherwise.
    const int status = InChild([&] {
      const int out = ::open(c.target, O_WRONLY);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 2;
      if (c.stdio_write) {
        std::fputs("Serializing... ", stdout);
        std::fflush(stdout);
        std::fputs("Done.\n", stdout);
        std::fflush(stdout);
      }
      const Status flushed = FlushStandardOutput();
      const Status closed = CloseStandardOutput();
      if (c.want == nullptr) return flushed.ok() && closed.ok() ? 0 : 1;
      return !flushed.ok() && flushed.error().message() == c.want && !closed.ok() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace common
