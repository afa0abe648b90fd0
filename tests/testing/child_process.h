// Test support: a program started in a child process with its standard output sent to a file, to
// /dev/full, to a closed descriptor or to a pipe that nobody reads, and, when asked, seeing one
// folder read-only (a read-only mount in a mount namespace of its own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

enum class Stdout { kFile, kDevFull, kClosed, kBrokenPipe };

// The exit status of a child that cannot see the folder read-only (the system offers no mount
// namespace to this user); the test skips then.
inline constexpr int kNoReadOnlyView = 121;

// Makes a folder read-only for the calling process alone. Everything is prepared before the fork,
// so that the child only makes system calls.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(std::string folder) : folder_(std::move(folder)) {
    uid_map_ = "0 " + std::to_string(::getuid()) + " 1";
    gid_map_ = "0 " + std::to_string(::getgid()) + " 1";
    // Inside a user namespace a remount must keep the flags the mount already has.
    struct statvfs st {};
    if (::statvfs(folder_.c_str(), &st) == 0) {
      if (st.f_flag & ST_NOSUID) flags_ |= MS_NOSUID;
      if (st.f_flag & ST_NODEV) flags_ |= MS_NODEV;
      if (st.f_flag & ST_NOEXEC) flags_ |= MS_NOEXEC;
      if (st.f_flag & ST_NOATIME) flags_ |= MS_NOATIME;
      if (st.f_flag & ST_NODIRATIME) flags_ |= MS_NODIRATIME;
      if (st.f_flag & ST_RELATIME) flags_ |= MS_RELATIME;
    }
  }

  // In the child: enters a mount namespace of its own (the superuser's, else inside a user
  // namespace that maps this user to its root) where the folder is a read-only bind mount of
  // itself. False when the system does not allow it.
  bool Enter() const {
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      if (!WriteFile("/proc/self/setgroups", "deny") ||
          !WriteFile("/proc/self/uid_map", uid_map_) ||
          !WriteFile("/proc/self/gid_map", gid_map_)) {
        return false;
      }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | flags_,
                   nullptr) == 0;
  }

 private:
  static bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  std::string folder_;
  std::string uid_map_, gid_map_;
  unsigned long flags_ = 0;
};

struct Spec {
  std::vector<std::string> argv;  // the program's path first
  std::vector<std::string> env;   // the whole environment
  std::string out_path;           // standard output with Stdout::kFile
  std::string err_path;           // standard error
  Stdout out = Stdout::kFile;
  bool one_cpu = false;                  // only the first processor of this process
  std::optional<std::string> read_only;  // a folder the program sees read-only
};

struct Ended {
  int status = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;   // the signal that ended it
  std::string out, err;
};

// Starts the program; -1 when it cannot be started. The child's SIGPIPE takes its default action
// whatever this process does with it.
inline pid_t Start(const Spec& spec) {
  std::vector<char*> argv, envp;
  std::vector<std::string> args = spec.argv, env = spec.env;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  cpu_set_t one;
  CPU_ZERO(&one);
  if (spec.one_cpu) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof(all), &all);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
  }
  std::optional<ReadOnlyView> view;
  if (spec.read_only) view.emplace(*spec.read_only);
  int pipe_fds[2] = {-1, -1};
  if (spec.out == Stdout::kBrokenPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: this process may have other threads.
    ::signal(SIGPIPE, SIG_DFL);
    if (spec.one_cpu) ::sched_setaffinity(0, sizeof(one), &one);
    if (view && !view->Enter()) ::_exit(kNoReadOnlyView);
    // Opened with O_CLOEXEC: only the copies that dup2 makes stay open in the program.
    const int err = ::open(spec.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(err, STDERR_FILENO);
    int out = -1;
    switch (spec.out) {
      case Stdout::kFile:
        out = ::open(spec.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
      case Stdout::kDevFull:
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
      case Stdout::kBrokenPipe:
        out = pipe_fds[1];  // the read end closes at exec, the only one left
        break;
      case Stdout::kClosed:
        break;
    }
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pipe_fds[0] >= 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  return pid;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the child of Start and collects what it wrote.
inline Ended Wait(pid_t pid, const Spec& spec) {
  Ended ended;
  int wstatus = 0;
  if (pid <= 0 || ::waitpid(pid, &wstatus, 0) != pid) return ended;
  if (WIFEXITED(wstatus)) ended.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) ended.signal = WTERMSIG(wstatus);
  if (spec.out == Stdout::kFile) ended.out = ReadFile(spec.out_path);
  ended.err = ReadFile(spec.err_path);
  return ended;
}

inline Ended Run(const Spec& spec) { return Wait(Start(spec), spec); }

// This process's environment with `changes` ("NAME=value") replacing or adding variables, and
// without the variables named in `removed`.
inline std::vector<std::string> Environment(const std::vector<std::string>& changes,
                                            const std::vector<std::string>& removed = {}) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    bool keep = true;
    for (const std::string& r : removed) keep = keep && name != r;
    for (const std::string& c : changes) keep = keep && name != name_of(c);
    if (keep) env.emplace_back(*e);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace testing_support
