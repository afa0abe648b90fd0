// A FlexBuffers writer that hands its bytes to a sink as it goes, instead of holding the whole
// buffer: a model file of several hundred megabytes is written with a small buffer.
//
// It writes exactly the bytes that flexbuffers::Builder (with keys and strings shared) writes for
// the same calls. FlexBuffers data is built front to back and never changes what it has written:
// a container refers back to its elements by their offsets, so the writer needs only the current
// size, the stack of pending values and the shared keys and strings (kept here by their text).
#pragma once

#include <flatbuffers/flexbuffers.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace mirel::nn::codec {

class StreamWriter {
 public:
  // Receives the bytes in order; an error stops the writer (later calls write nothing).
  using Sink = std::function<common::Status(std::span<const std::uint8_t>)>;

  explicit StreamWriter(Sink sink);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void Null() { Push(Value()); }
  void Int(std::int64_t i) { Push(Value(i, flexbuffers::FBT_INT, flexbuffers::WidthI(i))); }
  void UInt(std::uint64_t u) { Push(Value(u, flexbuffers::FBT_UINT, flexbuffers::WidthU(u))); }
  void Float(float f) { Push(Value(f)); }
  void Double(double d) { Push(Value(d)); }
  void Bool(bool b) { Push(Value(b)); }
  void Key(const char* key);
  void String(const char* s, std::size_t len);
  void Blob(const void* data, std::size_t len);
  // A blob of `len` bytes that `fill` writes through the given function, in as many pieces as it
  // likes; the pieces must add up to `len`.
  using Put = std::function<void(std::span<const std::uint8_t>)>;
  void BlobFrom(std::size_t len, const std::function<void(const Put&)>& fill);

  std::size_t StartVector() const { return stack_.size(); }
  std::size_t StartMap() const { return stack_.size(); }
  void EndVector(std::size_t start);
  void EndMap(std::size_t start);
  bool HasDuplicateKeys() const { return duplicate_keys_; }
  // Writes the root (the one value left) and hands the rest of the buffered bytes to the sink.
  void Finish();

  // The number of bytes written so far.
  std::size_t size() const { return size_; }
  // The first sink error, or a blob whose pieces did not add up.
  const common::Status& status() const { return status_; }

 private:
  using Value = flexbuffers::Builder::Value;
  struct Entry {
    Value value;
    const std::string* key = nullptr;  // the text of a key
  };

  void Push(const Value& v) { stack_.push_back(Entry{v, nullptr}); }
  void Bytes(const void* data, std::size_t n);
  void Flush();
  std::uint8_t Align(flexbuffers::BitWidth width);
  void WriteScalar(std::uint64_t bits, std::size_t width);
  void WriteAny(const Value& v, std::uint8_t width);
  std::size_t WriteBlob(const void* data, std::size_t len, std::size_t trailing, flexbuffers::Type type);
  Value CreateVector(std::size_t start, std::size_t len, std::size_t step, bool typed, const Value* keys);

  Sink sink_;
  common::Status status_;
  std::vector<std::uint8_t> pending_;  // bytes not yet handed to the sink
  std::size_t size_ = 0;
  std::vector<Entry> stack_;
  bool duplicate_keys_ = false;
  std::map<std::string, std::size_t, std::less<>> keys_;
  std::map<std::string, std::size_t, std::less<>> strings_;
};

// The builder behind an encoder: the library's builder, which keeps the whole buffer in memory,
// or a StreamWriter. Both write the same bytes for the same calls.
class Builder {
 public:
  explicit Builder(std::size_t initial_size)
      : memory_(std::make_unique<flexbuffers::Builder>(initial_size,
                                                      flexbuffers::BUILDER_FLAG_SHARE_KEYS_AND_STRINGS)) {}
  explicit Builder(StreamWriter::Sink sink) : stream_(std::make_unique<StreamWriter>(std::move(sink))) {}

  bool streaming() const { return stream_ != nullptr; }

  void Null() { memory_ ? memory_->Null() : stream_->Null(); }
  void Int(std::int64_t i) { memory_ ? memory_->Int(i) : stream_->Int(i); }
  void UInt(std::uint64_t u) { memory_ ? memory_->UInt(u) : stream_->UInt(u); }
  void Float(float f) { memory_ ? memory_->Float(f) : stream_->Float(f); }
  void Double(double d) { memory_ ? memory_->Double(d) : stream_->Double(d); }
  void Bool(bool b) { memory_ ? memory_->Bool(b) : stream_->Bool(b); }
  void Key(const char* key) {
    if (memory_) {
      memory_->Key(key);
    } else {
      stream_->Key(key);
    }
  }
  void String(const char* s, std::size_t len) {
    if (memory_) {
      memory_->String(s, len);
    } else {
      stream_->String(s, len);
    }
  }
  void String(const std::string& s) { String(s.data(), s.size()); }
  void Blob(const void* data, std::size_t len) {
    if (memory_) {
      memory_->Blob(data, len);
    } else {
      stream_->Blob(data, len);
    }
  }
  // Streaming only (see StreamWriter::BlobFrom).
  void BlobFrom(std::size_t len, const std::function<void(const StreamWriter::Put&)>& fill) {
    stream_->BlobFrom(len, fill);
  }
  std::size_t StartVector() { return memory_ ? memory_->StartVector() : stream_->StartVector(); }
  std::size_t StartMap() { return memory_ ? memory_->StartMap() : stream_->StartMap(); }
  void EndVector(std::size_t start) {
    if (memory_) {
      memory_->EndVector(start, false, false);
    } else {
      stream_->EndVector(start);
    }
  }
  void EndMap(std::size_t start) {
    if (memory_) {
      memory_->EndMap(start);
    } else {
      stream_->EndMap(start);
    }
  }
  bool HasDuplicateKeys() const { return memory_ ? memory_->HasDuplicateKeys() : stream_->HasDuplicateKeys(); }
  void Finish() { memory_ ? memory_->Finish() : stream_->Finish(); }
  std::size_t GetSize() const { return memory_ ? memory_->GetSize() : stream_->size(); }
  // The finished buffer of the in-memory builder.
  const std::vector<std::uint8_t>& GetBuffer() const { return memory_->GetBuffer(); }
  // The sink's first error (always OK in memory).
  common::Status status() const { return memory_ ? common::OkStatus() : stream_->status(); }

 private:
  std::unique_ptr<flexbuffers::Builder> memory_;
  std::unique_ptr<StreamWriter> stream_;
};

}  // namespace mirel::nn::codec
