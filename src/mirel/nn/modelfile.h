// The model file "mirel_model.bin": one model record in the codec's encoding (see
// codec/codec.h), nothing before or after it.
//
// Writing replaces the file atomically: the data goes to a temporary file in the same folder,
// which is flushed, synced and renamed over the target, so a failed or interrupted write never
// leaves a file that looks finished. Reading keeps the file's bytes in one buffer that the loaded
// matrices view (their values are not copied); the buffer lives as long as any of them.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "common/tempfile.h"
#include "mirel/nn/codec/codec.h"

namespace mirel::nn {

// The file name of a model inside a model folder.
inline constexpr const char* kModelFileName = "mirel_model.bin";

namespace detail {

// Bytes read from a file or stream, kept alive by shared ownership: a private memory map of a
// regular file (copy-on-write: changes never reach the file), or a buffer.
class Bytes {
 public:
  Bytes() = default;
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  static std::shared_ptr<Bytes> Allocate(std::size_t size);
  static std::shared_ptr<Bytes> Map(void* address, std::size_t size);

  std::span<std::uint8_t> span() const { return {data_, size_}; }
  void shrink(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<std::uint8_t[]> owned_;
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

common::Result<std::shared_ptr<Bytes>> ReadFile(const std::string& path);
common::Result<std::shared_ptr<Bytes>> ReadStream(std::istream& r);
common::Status WriteStream(std::ostream& w, std::span<const std::uint8_t> bytes);

// A temporary file beside a target path that replaces the target on Commit and is removed
// otherwise, also when SIGINT, SIGTERM or SIGHUP end the process; while it is written it is held
// under a lock, so that a later run can tell a file left by a killed run (see common/tempfile.h).
class AtomicFile {
 public:
  // Creates the temporary file (mode 0666 before the process's file-creation mask). Failures are
  // reported as the error of opening `path` itself.
  static common::Result<AtomicFile> Create(const std::string& path);
  AtomicFile(AtomicFile&& other) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  common::Status Write(std::span<const std::uint8_t> bytes);
  // Syncs and closes the temporary file and renames it over the target.
  common::Status Commit();

 private:
  AtomicFile(std::string path, common::TempFile temp) : path_(std::move(path)), temp_(std::move(temp)) {}
  std::string path_;
  common::TempFile temp_;
};

template <class T>
common::Result<std::shared_ptr<T>> Decode(const std::shared_ptr<Bytes>& bytes) {
  static_assert(!std::is_abstract_v<T>, "load a concrete record type");
  auto out = std::make_shared<T>();
  codec::Decoder d(bytes->span(), bytes);
  common::Status s = d.Decode(*out);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace detail

// Writes one record to `w`.
template <class T>
common::Status Dump(const T& record, std::ostream& w) {
  codec::Encoder e;
  RETURN_IF_ERROR(e.Encode(record));
  return detail::WriteStream(w, e.bytes());
}

// Writes the model record to the file at `path`, replacing it as a whole. The error of opening
// the path (missing folder, a folder at the path, no permission) comes first; nothing is created
// then. An encoding or write failure leaves the path as it was.
template <class T>
common::Status DumpToFile(const T& model, const std::string& path) {
  ASSIGN_OR_RETURN(auto file, detail::AtomicFile::Create(path));
  // The encoding goes to the file as it is built: the whole file is never held in memory.
  codec::Encoder e([&file](std::span<const std::uint8_t> bytes) { return file.Write(bytes); });
  RETURN_IF_ERROR(e.Encode(model));
  return file.Commit();
}

// Reads one record of type T from `r` (to its end).
template <class T>
common::Result<std::shared_ptr<T>> Load(std::istream& r) {
  ASSIGN_OR_RETURN(auto bytes, detail::ReadStream(r));
  return detail::Decode<T>(bytes);
}

// Reads one record of type T from the file at `path`. An open failure is returned unchanged
// ("open <path>: No such file or directory"); what is not a regular file is refused before a byte
// is read ("read <path>: is a directory", "read <path>: not a regular file").
template <class T>
common::Result<std::shared_ptr<T>> LoadFromFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto bytes, detail::ReadFile(path));
  return detail::Decode<T>(bytes);
}

}  // namespace mirel::nn
