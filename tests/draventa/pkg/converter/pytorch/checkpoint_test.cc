#include "draventa/pkg/converter/pytorch/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "draventa/pkg/converter/pytorch/archive_library.h"
#include "draventa/pkg/converter/pytorch/test_util.h"

namespace draventa::converter::pytorch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Fixture;
using testing::ReadFile;
using testing::SharedRebuilds;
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

// ---- hostile archives, built by hand ----

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The CRC register after `n` zero bytes: a linear map of the register, raised to the n-th power
// by squaring (the map of one zero bit shifts right and adds the polynomial for a bit shifted out).
uint32_t AfterZeros(uint32_t reg, uint64_t n) {
  using Map = std::array<uint32_t, 32>;  // the image of each bit
  const auto apply = [](const Map& m, uint32_t v) {
    uint32_t out = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
      if (v & 1) out ^= m[i];
    }
    return out;
  };
  const auto square = [&apply](const Map& m) {
    Map out;
    for (int i = 0; i < 32; ++i) out[i] = apply(m, m[i]);
    return out;
  };
  Map op;
  op[0] = 0xedb88320u;
  for (int i = 1; i < 32; ++i) op[i] = 1u << (i - 1);
  op = square(square(square(op)));  // one zero byte
  for (; n != 0; n >>= 1, op = square(op)) {
    if (n & 1) reg = apply(op, reg);
  }
  return reg;
}

// The CRC-32 of zip members, over `data`, then over `zeros` zero bytes.
uint32_t Crc32(const std::string& data, uint64_t zeros = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t reg = ~0u;
  for (unsigned char b : data) reg = table[(reg ^ b) & 0xff] ^ (reg >> 8);
  return ~AfterZeros(reg, zeros);
}

// A raw deflate stream of one final block with the fixed codes: literal bytes and copies of 258
// bytes from 1 to 4 bytes back, so a run of a short pattern shrinks about 160 times.
class FixedDeflate {
 public:
  FixedDeflate() { Bits(0b011, 3); }  // last block, fixed codes
  FixedDeflate& Literal(unsigned char b) {
    if (b < 144) {
      Code(0x30 + b, 8);
    } else {
      Code(0x190 + b - 144, 9);
    }
    return *this;
  }
  FixedDeflate& Copy258(int distance, uint64_t times) {
    for (uint64_t i = 0; i < times; ++i) {
      Code(0xc5, 8);  // length 258
      Code(static_cast<uint32_t>(distance - 1), 5);
    }
    return *this;
  }
  std::string Finish() {
    Code(0, 7);  // end of block
    if (used_ > 0) out_ += static_cast<char>(pending_);
    return out_;
  }

 private:
  // Header fields go least significant bit first, codes most significant bit first.
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void Code(uint32_t code, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  void Bit(uint32_t bit) {
    pending_ |= bit << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(pending_);
      pending_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  uint32_t pending_ = 0;
  int used_ = 0;
};

std::string LocalHeader(const std::string& name, int method, uint32_t crc, uint64_t packed,
                        uint64_t size) {
  return Le(0x04034b50, 4) + Le(20, 2) + Le(0, 2) + Le(method, 2) + Le(0, 4) + Le(crc, 4) +
         Le(packed, 4) + Le(size, 4) + Le(name.size(), 2) + Le(0, 2) + name;
}

std::string CentralHeader(const std::string& name, int method, uint32_t crc, uint64_t packed,
                          uint64_t size, uint64_t offset) {
  return Le(0x02014b50, 4) + Le(20, 2) + Le(20, 2) + Le(0, 2) + Le(method, 2) + Le(0, 4) +
         Le(crc, 4) + Le(packed, 4) + Le(size, 4) + Le(name.size(), 2) +
         Le(0, 8) + Le(0, 4) +  // extra, comment, disk, internal and external attributes
         Le(offset, 4) + name;
}

std::string EndRecord(size_t members, uint64_t directory_size, uint64_t directory_offset) {
  return Le(0x06054b50, 4) + Le(0, 4) + Le(members, 2) + Le(members, 2) + Le(directory_size, 4) +
         Le(directory_offset, 4) + Le(0, 2);
}

// A zip-layout checkpoint of one data.pkl member, deflated or stored.
std::string ZipOfPickle(const std::string& pickle, const std::string& deflated = "") {
  const std::string name = "archive/data.pkl";
  const int method = deflated.empty() ? 0 : 8;
  const std::string& data = deflated.empty() ? pickle : deflated;
  const uint32_t crc = Crc32(pickle);
  std::string out = LocalHeader(name, method, crc, data.size(), pickle.size()) + data;
  const std::string directory = CentralHeader(name, method, crc, data.size(), pickle.size(), 0);
  return out + directory + EndRecord(1, directory.size(), out.size());
}

// The pickle of an ordered dictionary of float tensors "w<i>", one per storage key "<i>" of
// counts[i] values.
std::string StateDict(const std::vector<uint64_t>& counts) {
  const auto text = [](const std::string& t) { return "X" + Le(t.size(), 4) + t; };
  const auto integer = [](uint64_t v) { return "\x8a\x08" + Le(v, 8); };
  std::string p = "\x80\x02" "ccollections\nOrderedDict\n)R(";
  for (size_t i = 0; i < counts.size(); ++i) {
    p += text("w" + std::to_string(i)) + "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") +
         "ctorch\nFloatStorage\n" + text(std::to_string(i)) + text("cpu") + integer(counts[i]) +
         "tQ" + integer(0) + integer(counts[i]) + "\x85" + integer(1) +
         "\x85\x89" "ccollections\nOrderedDict\n)RtR";
  }
  return p + "u.";
}

// `members` storages whose deflated data overlap: each member's data is a stored block quoting
// the next member's header, then that member's data, down to one shared run of `zeros` (rounded
// to 1 + a multiple of 258) zero bytes, so that every member expands from the same bytes.
std::string OverlappingMembers(size_t members, uint64_t zeros) {
  const uint64_t copies = (zeros - 1) / 258;
  zeros = 1 + 258 * copies;
  const std::string kernel = FixedDeflate().Literal(0).Copy258(1, copies).Finish();
  std::vector<std::string> names;
  for (size_t i = 0; i < members; ++i) names.push_back("archive/data/" + std::to_string(i));
  // Member i holds the headers of the members after it, then the zeros.
  std::vector<uint64_t> sizes(members), packed(members);
  for (size_t i = members; i-- > 0;) {
    sizes[i] = zeros;
    packed[i] = kernel.size();
    if (i + 1 < members) {
      sizes[i] = sizes[i + 1] + 30 + names[i + 1].size();
      packed[i] = packed[i + 1] + 5 + 30 + names[i + 1].size();
    }
  }
  std::vector<std::string> headers(members);
  std::vector<uint32_t> crcs(members);
  std::string tail;  // the headers of the members after i
  for (size_t i = members; i-- > 0;) {
    crcs[i] = Crc32(tail, zeros);
    headers[i] = LocalHeader(names[i], 8, crcs[i], packed[i], sizes[i]);
    tail = headers[i] + tail;
  }
  std::vector<uint64_t> counts;
  for (uint64_t size : sizes) counts.push_back(size / 4);
  const std::string pickle = StateDict(counts);
  std::string out = LocalHeader("archive/data.pkl", 0, Crc32(pickle), pickle.size(), pickle.size()) +
                    pickle;
  std::string directory =
      CentralHeader("archive/data.pkl", 0, Crc32(pickle), pickle.size(), pickle.size(), 0);
  for (size_t i = 0; i < members; ++i) {
    directory += CentralHeader(names[i], 8, crcs[i], packed[i], sizes[i], out.size());
    out += headers[i];
    if (i + 1 < members) {
      const uint64_t quoted = 30 + names[i + 1].size();
      out += '\0' + Le(quoted, 2) + Le(quoted ^ 0xffff, 2);  // a stored block, not the last
    }
  }
  out += kernel;
  return out + directory + EndRecord(members + 1, directory.size(), out.size());
}

// Whatever the layout and whatever the pickle asks, reading takes in and builds at most 4 times
// the file's size plus 64 MiB; past that the checkpoint is refused. Each file here is at most a
// few hundred kilobytes and made reading take 70 to 85 MB: overlapping zip members that all
// expand from one run, a deflated data.pkl of 35 MB (one string of bytes), and a pickle that
// copies one shared list or list of pairs into every call that rebuilds a size or a dictionary
// from it.
TEST(CheckpointTest, ReadingPastItsBudgetIsRefused) {
  const uint64_t copies = 35000000 / 258;
  const std::string bytes_pickle =
      "\x80\x02" "B" + Le(258 * copies + 1, 4) + std::string(258 * copies + 1, '\0') + ".";
  FixedDeflate bytes_deflated;
  for (int i = 0; i < 7; ++i) bytes_deflated.Literal(static_cast<unsigned char>(bytes_pickle[i]));
  bytes_deflated.Literal(0).Copy258(1, copies).Literal('.');
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"overlapping zip members", OverlappingMembers(14, 6000000)},
      {"deflated data.pkl", ZipOfPickle(bytes_pickle, bytes_deflated.Finish())},
      {"sizes copied from a shared list",
       ZipOfPickle(SharedRebuilds("torch\nSize", 10000, 1000, true))},
      {"dictionaries copied from a shared list of pairs",
       SharedRebuilds("collections\nOrderedDict", 10000, 120, true, "NN\x86")},  // legacy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.data.size(), 256u << 10);
    TempFile f(c.data);
    auto r = ReadCheckpoint(f.path());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrOverBudget()));
    const uint64_t limit = 4 * c.data.size() + (64 << 20);
    EXPECT_THAT(r.error().message(),
                StartsWith("pytorch: checkpoint \"" + f.path() + "\": "));
    EXPECT_THAT(r.error().message(),
                HasSubstr("needs more than " + std::to_string(limit) +
                          " bytes to read, past its budget of 4 times its size plus 64 MiB"));
  }
}

}  // namespace
}  // namespace draventa::converter::pytorch
