#include "mirel/nn/modelfile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "common/strings.h"
#include "mirel/ag/gradient_blocker.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/fbs/dense/dense.h"
#include "mirel/nn/module.h"
#include "mirel/nn/param.h"

namespace mirel::nn::codec {

template <>
struct FieldsOf<ag::GradientBlocker> {
  template <class A>
  static void Fields(A& a, ag::GradientBlocker& g) {
    a("Tensor", g.tensor);
  }
  static common::Status Validate(const ag::GradientBlocker& g) {
    if (!g.tensor) return common::Error("ag: stored gradient blocker has no tensor");
    return common::OkStatus();
  }
};

// A dense matrix's binary form written in three pieces: the table around the values, built by
// the library exactly as Dense::MarshalBinary builds it but with the value vector left
// uninitialized (its pages are reserved, never touched), then the values straight from the
// matrix. A model file's largest matrices are thus never copied while it is written.
template <mat::Width E>
struct StreamedForm<mat::Dense<E>> {
  using Table = std::conditional_t<std::is_same_v<E, float>, mat::fbs::dense::DenseFloat32Builder,
                                   mat::fbs::dense::DenseFloat64Builder>;
  static constexpr std::int32_t kDtype = std::is_same_v<E, float> ? 0 : 1;

  static common::Status Encode(Encoder& e, const mat::Dense<E>& m, bool aligned) {
    const std::size_t n = m.values().size();
    const unsigned long long estimate = 4ULL * 2 + 8 + 8ULL * 2 + sizeof(E) * n + 64;
    if (estimate >= FLATBUFFERS_MAX_BUFFER_SIZE) {
      // Too large for the format: the binary form reports it.
      auto bytes = m.MarshalBinary();
      if (!bytes.ok()) return bytes.status();
      e.WriteBlob(*bytes, aligned);
      return common::OkStatus();
    }
    flatbuffers::FlatBufferBuilder builder(static_cast<std::size_t>(estimate));
    const std::int32_t shape[2] = {m.rows(), m.cols()};
    auto shape_offset = builder.CreateVector(shape, 2);
    E* unused = nullptr;
    auto data_offset = builder.CreateUninitializedVector(n, &unused);
    Table table(builder);
    table.add_Dtype(kDtype);
    table.add_RequiresGrad(m.RequiresGrad());
    table.add_Shape(shape_offset);
    table.add_Data(data_offset);
    builder.Finish(table.Finish());
    const std::uint8_t* form = builder.GetBufferPointer();
    const std::size_t size = builder.GetSize();
    // Offsets count from the end of the buffer; the values follow the vector's length field.
    const std::size_t values_at = size - data_offset.o + sizeof(flatbuffers::uoffset_t);
    const std::size_t values_end = values_at + n * sizeof(E);
    e.WriteBlobFrom(
        size,
        [&](const StreamWriter::Put& put) {
          put({form, values_at});
          put({reinterpret_cast<const std::uint8_t*>(m.data()), n * sizeof(E)});
          put({form + values_end, size - values_end});
        },
        aligned);
    return common::OkStatus();
  }
};

}  // namespace mirel::nn::codec

namespace mirel::nn {

namespace {

// The engine's own record types. Model records of the layers register in their packages.
const bool kRegistered = [] {
  Register<mat::Dense<float>>("mat.Dense[float32]");
  Register<mat::Dense<double>>("mat.Dense[float64]");
  Register<ag::GradientBlocker>("ag.GradientBlocker");
  Register<Param>("nn.Param");
  Register<Buffer>("nn.Buffer");
  Register<Module>("nn.Module");
  return true;
}();

common::Error OsError(const char* op, const std::string& path, int err) {
  return common::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace detail {

Bytes::~Bytes() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
}

std::shared_ptr<Bytes> Bytes::Allocate(std::size_t size) {
  auto b = std::make_shared<Bytes>();
  b->owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(size + 1);
  b->data_ = b->owned_.get();
  b->size_ = size;
  return b;
}

std::shared_ptr<Bytes> Bytes::Map(void* address, std::size_t size) {
  auto b = std::make_shared<Bytes>();
  b->mapped_ = address;
  b->mapped_size_ = size;
  b->data_ = static_cast<std::uint8_t*>(address);
  b->size_ = size;
  return b;
}

common::Result<std::shared_ptr<Bytes>> ReadFile(const std::string& path) {
  // Only a regular file is read: a pipe or a device in its place would block or never end.
  int open_errno = 0;
  common::Result<common::InputFile> file = common::InputFile::Open(path, &open_errno);
  if (!file.ok()) return open_errno != 0 ? OsError("open", path, open_errno) : file.error();
  const int fd = file->fd();

  // The file is mapped: its pages are shared with the page cache and nothing is copied.
  if (file->size() > 0) {
    const auto size = static_cast<std::size_t>(file->size());
    // Populated read-only (a writable private map would be populated by copying every page),
    // then made writable: a page is copied only if something writes to it.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      auto bytes = Bytes::Map(p, size);
      if (::mprotect(p, size, PROT_READ | PROT_WRITE) == 0) return bytes;
    }
  }

  // An empty file, or one whose map failed, is read into a buffer.
  std::size_t capacity = file->size() > 0 ? static_cast<std::size_t>(file->size()) : 4096;
  auto bytes = Bytes::Allocate(capacity);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      const std::size_t grown = capacity * 2;
      auto bigger = Bytes::Allocate(grown);
      std::memcpy(bigger->span().data(), bytes->span().data(), size);
      bytes = std::move(bigger);
      capacity = grown;
    }
    const std::size_t want = std::min<std::size_t>(capacity - size, 1u << 30);
    const ssize_t n = ::read(fd, bytes->span().data() + size, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes->shrink(size);
  return bytes;
}

common::Result<std::shared_ptr<Bytes>> ReadStream(std::istream& r) {
  std::vector<std::uint8_t> buf;
  char chunk[1 << 16];
  while (r.read(chunk, sizeof chunk) || r.gcount() > 0) {
    buf.insert(buf.end(), chunk, chunk + r.gcount());
  }
  if (r.bad()) return common::Error("read: stream error");
  auto bytes = Bytes::Allocate(buf.size());
  if (!buf.empty()) std::memcpy(bytes->span().data(), buf.data(), buf.size());
  return bytes;
}

common::Status WriteStream(std::ostream& w, std::span<const std::uint8_t> bytes) {
  w.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  w.flush();
  if (!w) return common::Error("write: stream error");
  return common::OkStatus();
}

common::Result<AtomicFile> AtomicFile::Create(const std::string& path) {
  std::string target = path;
  struct stat st{};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return OsError("open", path, EISDIR);
    if (::access(path.c_str(), W_OK) != 0) return OsError("open", path, errno);
    // Replace the file that a symbolic link names, not the link.
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    }
  }
  // The temporary file's name: "." and the target's name, ".tmp-" and a random number.
  int err = 0;
  common::Result<common::TempFile> temp =
      common::TempFile::Create(DirName(target), "." + BaseName(target) + ".tmp-", "", &err);
  if (!temp.ok()) return OsError("open", path, err);
  if (exists) ::fchmod(temp->fd(), st.st_mode & 07777);  // keep the permissions of the file replaced
  return AtomicFile(target, std::move(temp).value());
}

common::Status AtomicFile::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const ssize_t n = ::write(temp_.fd(), bytes.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return common::OkStatus();
}

common::Status AtomicFile::Commit() {
  if (::fsync(temp_.fd()) != 0) return OsError("sync", path_, errno);
  // Renamed while still locked, then closed.
  return temp_.Commit(path_);
}

}  // namespace detail

}  // namespace mirel::nn
