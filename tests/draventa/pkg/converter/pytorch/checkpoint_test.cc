#include "draventa/pkg/converter/pytorch/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "draventa/pkg/converter/pytorch/archive_library.h"
#include "draventa/pkg/converter/pytorch/test_util.h"

namespace draventa::converter::pytorch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Fixture;
using testing::ReadFile;
using testing::WriteFile;

const Tensor* Find(const Checkpoint& c, const std::string& name) {
  for (const auto& [k, v] : c.root().entries()) {
    if (k->text() == name) return v->is(Value::Kind::kTensor) ? &v->tensor() : nullptr;
  }
  return nullptr;
}

// A scratch file removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    // Memory-backed where possible: the damage tests write many files.
    char name[] = "/dev/shm/checkpoint_test_XXXXXX";
    char fallback[] = "/tmp/checkpoint_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd < 0) {
      fd = mkstemp(fallback);
      path_ = fallback;
    }
    close(fd);
    WriteFile(path_, data);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CheckpointTest, ReadsEachLayout) {
  struct Case {
    const char* file;
    Layout layout;
  };
  for (const Case& c : {Case{"zip.bin", Layout::kZip}, Case{"legacy.bin", Layout::kLegacy},
                        Case{"tar.bin", Layout::kTar}}) {
    SCOPED_TRACE(c.file);
    auto r = ReadCheckpoint(Fixture(c.file));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->layout(), c.layout);
    EXPECT_TRUE(r->root().is(Value::Kind::kOrderedDict));

    const Tensor* t = Find(*r, "transposed.weight");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->storage->dtype(), DType::kFloat32);
    EXPECT_EQ(t->sizes, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(t->strides, (std::vector<int64_t>{1, 3}));

    const Tensor* d = Find(*r, "double.weight");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->storage->dtype(), DType::kFloat64);
    EXPECT_EQ(Find(*r, "position_ids")->storage->dtype(), DType::kInt64);

    // Tied tensors share one storage.
    EXPECT_EQ(Find(*r, "tied.a")->storage, Find(*r, "tied.b")->storage);
  }
}

// libarchive is opened only when a checkpoint is read; a library that cannot be opened, or that
// lacks a function, is a clear error rather than a crash.
TEST(ArchiveLibraryTest, OpensTheSystemLibraryAndReportsFailures) {
  auto lib = LoadArchiveLibrary();
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  EXPECT_NE((*lib)->read_new, nullptr);
  EXPECT_EQ(LoadArchiveLibrary().value(), *lib);

  auto missing = OpenArchiveLibrary("libkestrune-no-such-library.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("cannot load libarchive: libkestrune-no-such-library.so.1: "));
  auto wrong = OpenArchiveLibrary("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "cannot load libarchive: libc.so.6 lacks archive_read_new");
}

TEST(CheckpointTest, ArchiveFolderNameAndMemberOrderDoNotMatter) {
  for (const char* file : {"plain_dict.bin", "storage_first.bin"}) {
    auto r = ReadCheckpoint(Fixture(file));
    ASSERT_TRUE(r.ok()) << file << ": " << r.error().message();
    EXPECT_TRUE(r->root().is(Value::Kind::kDict)) << file;
  }
}

TEST(CheckpointTest, MalformedFilesGiveTheirErrors) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"truncated_zip.bin", "archive: "},
      {"bad_magic.bin", "invalid magic number"},
      {"truncated_legacy.bin", "too short"},
      {"forbidden_global.bin", "pickle: global posix.system is not allowed"},
      {"short_storage.bin", "storage \"0\" too short: 24 bytes needed, at most 16 present"},
      {"tensor_past_storage.bin", "storage \"0\" too short: tensor needs 8 elements, storage has 6"},
      {"missing_stride.bin", "2 sizes but 1 strides"},
      {"missing_storage.bin", "storage \"0\" missing from the archive"},
      {"no_such_file.bin", "open: No such file or directory"},
      {"", "is a directory"},
  };
  for (const auto& c : cases) {
    std::string path = Fixture(c.file);
    auto r = ReadCheckpoint(path);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_THAT(r.error().message(), StartsWith("pytorch: checkpoint \"" + path + "\": ")) << c.file;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.file;
  }
  TempFile empty("");
  auto r = ReadCheckpoint(empty.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid magic number"));
}

// A path that may never end (a pipe, which would also keep the open waiting for a writer, or a
// device) is refused without reading it; the size of a file is given without reading it, and a
// path that cannot be read gives the reader's error.
TEST(CheckpointTest, FilesThatMayNeverEndAreRefused) {
  char dir[] = "/tmp/checkpoint_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pipe = std::string(dir) + "/pipe.bin";
  const std::string zero = std::string(dir) + "/zero.bin";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {pipe, zero}) {
    SCOPED_TRACE(path);
    const std::string want = "pytorch: checkpoint \"" + path + "\": not a regular file";
    auto read = ReadCheckpoint(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), want);
    auto size = CheckpointSize(path);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message(), want);
  }
  std::remove(pipe.c_str());
  std::remove(zero.c_str());
  rmdir(dir);

  auto size = CheckpointSize(Fixture("legacy.bin"));
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, ReadFile(Fixture("legacy.bin")).size());
  for (const char* file : {"no_such_file.bin", ""}) {
    auto missing = CheckpointSize(Fixture(file));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), ReadCheckpoint(Fixture(file)).error().message());
  }
}

// Cutting a checkpoint anywhere gives an error, never a read past the data (AddressSanitizer).
TEST(CheckpointTest, EveryTruncationIsAnError) {
  for (const char* file : {"legacy.bin", "zip.bin", "tar.bin"}) {
    std::string data = ReadFile(Fixture(file));
    ASSERT_FALSE(data.empty());
    bool tar = std::string(file) == "tar.bin";
    // The tar layout ends in zero blocks that the reader need not see.
    size_t end = tar ? 6 * 512 : data.size();
    for (size_t n = 0; n < end; n += (tar ? 37 : 11)) {
      TempFile cut(data.substr(0, n));
      auto r = ReadCheckpoint(cut.path());
      EXPECT_FALSE(r.ok()) << file << " cut at " << n;
    }
  }
}

// Damaged bytes anywhere give an error or a checked checkpoint, never a crash.
TEST(CheckpointTest, DamagedBytesAreHandled) {
  for (const char* file : {"legacy.bin", "zip.bin"}) {
    std::string data = ReadFile(Fixture(file));
    for (size_t i = 0; i < data.size(); i += 5) {
      std::string bad = data;
      bad[i] = static_cast<char>(bad[i] ^ 0x5a);
      TempFile f(bad);
      auto r = ReadCheckpoint(f.path());
      if (r.ok()) {
        for (const Tensor& t : r->document().tensors()) EXPECT_TRUE(CheckTensorBounds(t).ok());
      }
    }
  }
}

// A damaged storage byte in a zip member fails its checksum rather than giving wrong values.
TEST(CheckpointTest, DamagedStorageFailsChecksum) {
  std::string data = ReadFile(Fixture("zip.bin"));
  auto r = ReadCheckpoint(Fixture("zip.bin"));
  ASSERT_TRUE(r.ok());
  const Tensor* t = Find(*r, "layer.weight");
  ASSERT_NE(t, nullptr);
  auto bytes = t->storage->bytes();
  size_t at = data.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_NE(at, std::string::npos);
  data[at + 5] = static_cast<char>(data[at + 5] ^ 1);
  TempFile f(data);
  auto bad = ReadCheckpoint(f.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("CRC"));
}

}  // namespace
}  // namespace draventa::converter::pytorch
