/*
 * Implements the buffered Stream. Each read takes bytes from the internal buffer first and calls
 * Fill for the next chunk from the source once the buffer is empty, while position_ counts every
 * byte handed out or dropped. Once a pull returns zero, eof_ stays set and later fills do nothing,
 * so a short source ends in ErrUnexpectedEnd and never in a read past the buffer. A read at least
 * as large as the buffer, made while the buffer is empty, skips the buffer and goes straight to
 * the caller's memory.
 */
#include "draventa/pkg/converter/pytorch/stream.h"

#include <algorithm>
#include <cstring>

namespace draventa::converter::pytorch {

const common::Error& ErrUnexpectedEnd() {
  static const common::Error error("unexpected end of data");
  return error;
}

// The buffer holds at least 64 bytes, even when buffer_size is 0.
Stream::Stream(Pull pull, size_t buffer_size)
    : pull_(std::move(pull)),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(std::max<size_t>(buffer_size, 64))),
      capacity_(std::max<size_t>(buffer_size, 64)) {}

Stream Stream::OverMemory(std::span<const std::byte> bytes) {
  // The remaining span lives in a shared_ptr, so every copy of the lambda inside the std::function
  // moves one shared cursor; once the span is used up, each pull returns 0.
  auto rest = std::make_shared<std::span<const std::byte>>(bytes);
  return Stream([rest](std::byte* dst, size_t max) -> common::Result<size_t> {
    size_t n = std::min(max, rest->size());
    if (n > 0) std::memcpy(dst, rest->data(), n);
    *rest = rest->subspan(n);
    return n;
  });
}

common::Status Stream::Fill() {
  if (eof_) return common::OkStatus();
  // The buffer is emptied before the pull, so a failed pull leaves it empty and never leaves stale
  // bytes to be read again.
  begin_ = 0;
  end_ = 0;
  ASSIGN_OR_RETURN(size_t n, pull_(buffer_.get(), capacity_));
  if (n == 0) eof_ = true;
  end_ = n;
  return common::OkStatus();
}

common::Status Stream::ReadExact(void* dst, size_t n) {
  auto* out = static_cast<std::byte*>(dst);
  while (n > 0) {
    if (begin_ == end_) {
      // Large reads go straight to the destination.
      if (n >= capacity_ && !eof_) {
        ASSIGN_OR_RETURN(size_t got, pull_(out, n));
        if (got == 0) {
          eof_ = true;
          return ErrUnexpectedEnd();
        }
        out += got;
        n -= got;
        position_ += got;
        continue;
      }
      RETURN_IF_ERROR(Fill());
      if (begin_ == end_) return ErrUnexpectedEnd();
    }
    size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, take);
    begin_ += take;
    out += take;
    n -= take;
    position_ += take;
  }
  return common::OkStatus();
}

common::Status Stream::ReadString(size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    // Chunks grow with the string. For example, n = 300 KiB reads 64, 64, 128 and then 44 KiB, so
    // a false length only allocates about twice what really arrived.
    size_t take = std::min(std::max(kDefaultBufferSize, out.size()), n - out.size());
    size_t at = out.size();
    out.resize(at + take);
    RETURN_IF_ERROR(ReadExact(out.data() + at, take));
  }
  return common::OkStatus();
}

common::Status Stream::ReadLine(std::string& out, size_t limit) {
  out.clear();
  while (true) {
    if (begin_ == end_) {
      RETURN_IF_ERROR(Fill());
      if (begin_ == end_) return ErrUnexpectedEnd();
    }
    const std::byte* start = buffer_.get() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    size_t take = nl ? static_cast<size_t>(static_cast<const std::byte*>(nl) - start) : end_ - begin_;
    // The limit is checked before appending and does not count the newline.
    if (out.size() + take > limit) return common::Error("line too long");
    out.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    position_ += take;
    if (nl) {
      // Steps past the newline itself, which is consumed but not stored.
      ++begin_;
      ++position_;
      return common::OkStatus();
    }
  }
}

common::Status Stream::Skip(uint64_t n) {
  std::byte scratch[4096];
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    RETURN_IF_ERROR(ReadExact(scratch, take));
    n -= take;
  }
  return common::OkStatus();
}

common::Status Stream::SkipToEnd() {
  while (true) {
    begin_ = end_;
    RETURN_IF_ERROR(Fill());
    // The loop ends only when a fill brings nothing, which is also the case once eof_ is set.
    if (begin_ == end_) return common::OkStatus();
    position_ += end_ - begin_;
  }
}

common::Status Stream::ReadLE32(uint32_t& v) {
  unsigned char b[4];
  RETURN_IF_ERROR(ReadExact(b, 4));
  v = 0;
  // Builds the value from the last byte down, so b[0] ends up least significant.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
  return common::OkStatus();
}

common::Status Stream::ReadLE64(uint64_t& v) {
  unsigned char b[8];
  RETURN_IF_ERROR(ReadExact(b, 8));
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return common::OkStatus();
}

}  // namespace draventa::converter::pytorch
