// A buffered byte stream over any source (a file, an archive member, memory), used by the pickle
// decoder and the checkpoint layouts. Reads never go past what the source delivers: a short source
// gives an error, never a read outside a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace draventa::converter::pytorch {

class Stream {
 public:
  // Pulls up to `max` bytes into `dst`; returns the count read, 0 at the end of the source.
  using Pull = std::function<common::Result<size_t>(std::byte* dst, size_t max)>;

  // `buffer_size` bounds the read-ahead (a small source needs no large buffer).
  explicit Stream(Pull pull, size_t buffer_size = kDefaultBufferSize);
  static constexpr size_t kDefaultBufferSize = 64 * 1024;
  // A stream over bytes owned elsewhere; they must outlive the stream.
  static Stream OverMemory(std::span<const std::byte> bytes);

  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  // Reads exactly n bytes; fewer available is the error "unexpected end of data".
  common::Status ReadExact(void* dst, size_t n);
  // Reads exactly n bytes into a string, growing it as data arrives, so that a hostile length
  // never allocates more than twice what the source really holds.
  common::Status ReadString(size_t n, std::string& out);
  // Reads up to and including the next '\n' (not stored) into `out`; a line longer than `limit`
  // or a missing line end is an error.
  common::Status ReadLine(std::string& out, size_t limit);
  common::Status Skip(uint64_t n);
  // Reads and drops everything up to the end of the source (an archive member checks its
  // checksum only once read to its end).
  common::Status SkipToEnd();

  common::Status ReadU8(uint8_t& v) { return ReadExact(&v, 1); }
  common::Status ReadLE32(uint32_t& v);
  common::Status ReadLE64(uint64_t& v);

  // Bytes consumed so far.
  uint64_t position() const { return position_; }

 private:
  common::Status Fill();

  Pull pull_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t position_ = 0;
};

// The error that every short read reports.
const common::Error& ErrUnexpectedEnd();

}  // namespace draventa::converter::pytorch
