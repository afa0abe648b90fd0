#include "common/tempfile.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

class TempFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing_support::TempFolder temp_;
  fs::path dir_ = temp_.path();
};

bool IsPart(std::string_view name) { return name.ends_with(".part"); }

TEST_F(TempFileTest, CommittedFileTakesItsNameAndAnAbandonedOneGoes) {
  {
    Result<TempFile> temp = TempFile::Create(dir_, ".data.", ".part");
    ASSERT_TRUE(temp.ok()) << temp.error().message();
    EXPECT_THAT(fs::path(temp->path()).filename().string(), MatchesRegex("\\.data\\.[0-9a-f]{16}\\.part"));
    ASSERT_EQ(::write(temp->fd(), "hello", 5), 5);
    ASSERT_TRUE(temp->Commit((dir_ / "data").string()).ok());
  }
  {
    Result<TempFile> abandoned = TempFile::Create(dir_, ".other.", ".part");
    ASSERT_TRUE(abandoned.ok());
    ASSERT_EQ(::write(abandoned->fd(), "half", 4), 4);
    EXPECT_THAT(Listing(), ElementsAre(fs::path(abandoned->path()).filename().string(), "data"));
  }
  EXPECT_THAT(Listing(), ElementsAre("data"));
  EXPECT_EQ(Read(dir_ / "data"), "hello");

  // A failed rename (the target is a folder) leaves the old target and no temporary file.
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "folder" / "inside");
  {
    Result<TempFile> temp = TempFile::Create(dir_, ".x.", ".part");
    ASSERT_TRUE(temp.ok());
    EXPECT_FALSE(temp->Commit((dir_ / "folder").string()).ok());
  }
  EXPECT_THAT(Listing(), ElementsAre("data", "folder"));

  // A folder that cannot hold it fails with the error of the open.
  Result<TempFile> missing = TempFile::Create((dir_ / "no-such").string(), ".x.", ".part");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), MatchesRegex("open .*/no-such/\\.x\\.[0-9a-f]{16}\\.part: "
                                                      "no such file or directory"));
}

// Only files that match and that no live holder keeps locked are removed.
TEST_F(TempFileTest, RemovesOnlyStaleTemporaryFiles) {
  std::ofstream(dir_ / ".left.1234.part") << "left by a killed run";
  std::ofstream(dir_ / "keep.txt") << "not temporary";
  fs::create_directory(dir_ / ".folder.part");
  fs::create_symlink(dir_ / "keep.txt", dir_ / ".link.part");
  Result<TempFile> live = TempFile::Create(dir_, ".live.", ".part");
  ASSERT_TRUE(live.ok());
  const std::string live_name = fs::path(live->path()).filename();

  EXPECT_THAT(RemoveStaleTempFiles(dir_, IsPart), ElementsAre(".left.1234.part"));
  EXPECT_THAT(Listing(), ElementsAre(".folder.part", ".link.part", live_name, "keep.txt"));
  EXPECT_EQ(Read(dir_ / "keep.txt"), "not temporary");
  EXPECT_THAT(RemoveStaleTempFiles((dir_ / "absent").string(), IsPart), ElementsAre());
}

// A child process that holds a temporary file and is then ended by a signal.
struct Child {
  pid_t pid = -1;
  std::string temp_path;
};

Child StartHolder(const fs::path& dir) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(fds[0]);
    Result<TempFile> temp = TempFile::Create(dir, ".held.", ".part");
    if (!temp.ok()) ::_exit(3);
    const std::string line = temp->path() + "\n";
    if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    child.temp_path.append(buf, static_cast<std::size_t>(n));
    if (child.temp_path.back() == '\n') break;
  }
  ::close(fds[0]);
  if (!child.temp_path.empty()) child.temp_path.pop_back();
  return child;
}

TEST_F(TempFileTest, SignalsRemoveTheFileAndKillLeavesAStaleOne) {
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Child child = StartHolder(dir_);
    ASSERT_FALSE(child.temp_path.empty());
    ASSERT_TRUE(fs::exists(child.temp_path));
    // While the child lives its file is not stale.
    EXPECT_THAT(RemoveStaleTempFiles(dir_, IsPart), ElementsAre());
    ASSERT_EQ(::kill(child.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // The child still ends by the signal, as without the handler.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    if (sig == SIGKILL) {
      EXPECT_TRUE(fs::exists(child.temp_path));
      EXPECT_THAT(RemoveStaleTempFiles(dir_, IsPart),
                  ElementsAre(fs::path(child.temp_path).filename().string()));
    }
    EXPECT_THAT(Listing(), ElementsAre());
  }
}

// Two holders through separate opens exclude each other, also in one process.
TEST_F(TempFileTest, FileLockMakesTheSecondHolderWait) {
  const std::string path = (dir_ / ".lock").string();
  Result<FileLock> first = FileLock::Acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    Result<FileLock> lock = FileLock::Acquire(path);
    EXPECT_TRUE(lock.ok());
    second_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_has_it);
  { FileLock released = std::move(first).value(); }
  second.join();
  EXPECT_TRUE(second_has_it);

  Result<FileLock> nowhere = FileLock::Acquire((dir_ / "no-such" / ".lock").string());
  ASSERT_FALSE(nowhere.ok());
  EXPECT_THAT(nowhere.error().message(), MatchesRegex("open .*/no-such/\\.lock: no such file or directory"));
}

// A waiter says so once, after the given time, while the lock is still taken; a free lock is
// taken without a word.
TEST_F(TempFileTest, FileLockSaysOnceThatItWaits) {
  const std::string path = (dir_ / ".lock").string();
  Result<FileLock> first = FileLock::Acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::atomic<int> notices{0};
  std::promise<void> noticed;
  std::thread second([&] {
    Result<FileLock> lock = FileLock::Acquire(
        path,
        [&] {
          if (notices++ == 0) noticed.set_value();
        },
        std::chrono::milliseconds(50));
    EXPECT_TRUE(lock.ok());
  });
  noticed.get_future().wait();
  { FileLock released = std::move(first).value(); }
  second.join();
  EXPECT_EQ(notices, 1);

  Result<FileLock> free = FileLock::Acquire(path, [&] { ++notices; }, std::chrono::milliseconds(0));
  EXPECT_TRUE(free.ok());
  EXPECT_EQ(notices, 1);
}

// On a read-only mount the lock file cannot be opened for writing; opened for reading it locks
// all the same, also against a holder that opened it for writing.
TEST_F(TempFileTest, FileLockWorksOnAReadOnlyMount) {
  const std::string path = (dir_ / ".lock").string();
  ASSERT_TRUE(FileLock::Acquire(path).ok());  // the lock file exists
  const testing_support::ReadOnlyView view(dir_.string());
  // The child's exit status: 0 locked at once, 1 had to wait, 2 failed (3 the folder was not
  // read-only after all).
  const auto lock_in_view = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!view.Enter()) ::_exit(testing_support::kNoReadOnlyView);
      if (::open(path.c_str(), O_RDWR) >= 0 || errno != EROFS) ::_exit(3);
      Result<FileLock> lock =
          FileLock::Acquire(path, [] { ::_exit(1); }, std::chrono::milliseconds(0));
      ::_exit(lock.ok() ? 0 : 2);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int free = lock_in_view();
  if (free == testing_support::kNoReadOnlyView) GTEST_SKIP() << "no mount namespace for this user";
  EXPECT_EQ(free, 0);
  Result<FileLock> held = FileLock::Acquire(path);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(lock_in_view(), 1);
}

}  // namespace
}  // namespace common
