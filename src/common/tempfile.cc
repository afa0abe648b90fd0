#include "common/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "common/strings.h"

namespace common {
namespace {

// The temporary files to remove if a signal ends the process. A signal handler can reach only
// process-wide state, so this table is global: fixed slots, each claimed and released through its
// atomic state, the path written before the slot is armed and never while it is armed.
constexpr int kSlots = 64;
constexpr int kFree = 0, kClaimed = 1, kArmed = 2;
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the armed temporary files, then ends the process as the signal would have without us.
extern "C" void RemoveTempFilesAndDie(int sig) {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) ::unlink(slot.path);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs; delivered, with the default action, when it returns.
  ::raise(sig);
}

// Installs the handler for the signals whose action is still the default one (a signal that the
// program or its parent chose to ignore or to handle stays as it is).
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = RemoveTempFilesAndDie;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

// Arms a slot for `path`; -1 when the path is too long or every slot is taken (the file is then
// left to RemoveStaleTempFiles of a later run).
int Arm(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
      continue;
    }
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kArmed, std::memory_order_release);
    return i;
  }
  return -1;
}

void Disarm(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

int LockWait(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Whether `fd` and the name `path` are the same file.
bool SameFile(int fd, const std::string& path) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& folder, std::string_view prefix,
                                  std::string_view suffix, int* error_number) {
  int ignored = 0;
  int& err = error_number != nullptr ? *error_number : ignored;
  std::random_device random;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(prefix);
  for (int attempt = 0;; ++attempt) {
    const unsigned long long id =
        (static_cast<unsigned long long>(random()) << 32) ^ static_cast<unsigned long long>(random());
    std::string path = base + Sprintf("%016llx", id);
    path.append(suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      err = errno;
      return PathError("open", path, err);
    }
    // Another run's clean-up may take the lock between the creation and this lock and remove the
    // file; then the name is gone (or names another file) and a fresh name is tried.
    if (LockWait(fd, LOCK_EX) != 0) {
      err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return PathError("lock", path, err);
    }
    if (!SameFile(fd, path)) {
      ::close(fd);
      if (attempt < 100) continue;
      err = ENOENT;
      return PathError("open", path, err);
    }
    const int slot = Arm(path);
    return TempFile(std::move(path), fd, slot);
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), slot_(other.slot_), committed_(other.committed_) {
  other.fd_ = -1;
  other.slot_ = -1;
  other.committed_ = true;  // the moved-from object removes nothing
}

TempFile::~TempFile() {
  // Removed while still locked, so that no other run can mistake it for a stale file meanwhile.
  if (!committed_) ::unlink(path_.c_str());
  Disarm(slot_);
  if (fd_ >= 0) ::close(fd_);
}

Status TempFile::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return OkStatus();
}

Status TempFile::Commit(const std::string& target) {
  RETURN_IF_ERROR(Sync());
  if (::rename(path_.c_str(), target.c_str()) != 0) return PathError("rename", target, errno);
  committed_ = true;
  Disarm(slot_);
  slot_ = -1;
  // Make the rename itself durable; a failure here does not undo the finished file.
  const int dir = ::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", target, errno);
  return OkStatus();
}

std::vector<std::string> RemoveStaleTempFiles(
    const std::string& folder, const std::function<bool(std::string_view)>& is_temp) {
  std::vector<std::string> removed;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return removed;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && is_temp(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held by a live run when the lock is taken; a stale file's lock is free.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        SameFile(fd, path) && ::unlink(path.c_str()) == 0) {
      removed.push_back(name);
    }
    ::close(fd);
  }
  return removed;
}

Result<FileLock> FileLock::Acquire(const std::string& path, const std::function<void()>& on_wait,
                                   std::chrono::milliseconds notice_after) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A lock file that this user may not write (a folder shared with others, a read-only mount)
  // still locks.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return PathError("open", path, errno);
  const auto fail = [&](int err) {
    ::close(fd);
    return PathError("lock", path, err);
  };
  if (on_wait) {
    // Polled until the notice is due (a blocking lock cannot be given a time limit), then waited
    // for.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due = Clock::now() + notice_after;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(errno);
      const Clock::time_point now = Clock::now();
      if (now >= due) break;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(due - now, std::chrono::milliseconds(10)));
    }
    on_wait();
  }
  if (LockWait(fd, LOCK_EX) != 0) return fail(errno);
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace common
