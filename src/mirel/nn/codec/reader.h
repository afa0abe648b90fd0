// A checked reader of FlexBuffers data.
//
// The FlatBuffers library's own FlexBuffers accessors trust the buffer; its verifier is either
// quadratic on data that many references share or needs a tracking table as large as the buffer.
// This reader checks every offset, size and width right where it follows one, so a truncated,
// corrupted or hostile buffer gives an error instead of an out-of-bounds read. A work budget
// proportional to the buffer size and a depth limit stop data that refers to itself or shares one
// part many times from making decoding hang or exhaust memory.
#pragma once

#include <flatbuffers/flexbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mirel::nn::codec {

// The error that every malformed buffer yields (wrapped with a detail).
const common::Error& ErrCorrupted();
// The error of empty input.
const common::Error& ErrEmpty();

class Reader;

// One value inside the buffer of a Reader. Cheap to copy; valid while the Reader lives.
class Value {
 public:
  flexbuffers::Type type() const { return type_; }
  bool IsNull() const { return type_ == flexbuffers::FBT_NULL; }
  // A short name of the value's kind for messages ("integer", "map", ...).
  std::string_view KindName() const;

  // Each accessor fails when the value has another kind or its data is malformed.
  common::Result<std::int64_t> AsInt() const;    // INT, UINT (within range), their indirect forms
  common::Result<std::uint64_t> AsUInt() const;  // UINT, INT (non-negative), their indirect forms
  common::Result<double> AsDouble() const;       // FLOAT and its indirect form
  common::Result<bool> AsBool() const;           // BOOL
  common::Result<std::string_view> AsString() const;
  common::Result<std::span<std::uint8_t>> AsBlob() const;

 private:
  friend class Reader;
  friend class Vector;
  friend class Map;
  Value(const Reader* r, std::uint8_t* data, std::uint8_t parent_width, std::uint8_t byte_width,
        flexbuffers::Type type)
      : r_(r), data_(data), parent_width_(parent_width), byte_width_(byte_width), type_(type) {}

  // The position that an offset-type value points to, checked to lie inside the buffer.
  common::Result<std::uint8_t*> Indirect() const;
  // The counted run of n elements of `elem_width` bytes after a size field, checked.
  common::Result<std::span<std::uint8_t>> Sized(std::uint8_t* p, std::size_t elem_width) const;

  const Reader* r_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::uint8_t parent_width_ = 1;
  std::uint8_t byte_width_ = 1;
  flexbuffers::Type type_ = flexbuffers::FBT_NULL;
};

// A vector (typed or untyped) whose layout has been checked.
class Vector {
 public:
  std::size_t size() const { return size_; }
  // Element i (i < size()); fails when its type byte is invalid.
  common::Result<Value> at(std::size_t i) const;

 private:
  friend class Value;
  friend class Reader;
  friend class Map;
  const Reader* r_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint8_t width_ = 1;
  const std::uint8_t* types_ = nullptr;  // untyped vectors: one packed type per element
  flexbuffers::Type elem_type_ = flexbuffers::FBT_NULL;  // typed vectors
};

// A map whose values and keys have been checked.
class Map {
 public:
  std::size_t size() const { return values_.size(); }
  // Key i; fails when the key is not a terminated text inside the buffer.
  common::Result<std::string_view> key(std::size_t i) const;
  common::Result<Value> value(std::size_t i) const { return values_.at(i); }

 private:
  friend class Reader;
  Vector values_;
  const std::uint8_t* keys_ = nullptr;
  std::uint8_t key_width_ = 1;
};

// Reads FlexBuffers data in a caller-owned, mutable buffer (mutable so that decoded objects may
// view and later change their parts of it, such as matrix values).
class Reader {
 public:
  explicit Reader(std::span<std::uint8_t> buffer);

  // The root value; fails on empty or malformed data.
  common::Result<Value> Root() const;
  common::Result<Vector> AsVector(const Value& v) const;
  common::Result<Map> AsMap(const Value& v) const;

  // Charges decoding work (roughly bytes of memory or data touched) against the budget; fails
  // once the budget, a fixed multiple of the buffer size, is spent.
  common::Status Charge(std::size_t units) const;

  // Range check: n bytes at p lie inside the buffer.
  bool Inside(const std::uint8_t* p, std::size_t n) const {
    return p >= begin_ && n <= size_ && static_cast<std::size_t>(p - begin_) <= size_ - n;
  }
  const std::uint8_t* begin() const { return begin_; }
  const std::uint8_t* end() const { return begin_ + size_; }

 private:
  std::uint8_t* begin_;
  std::size_t size_;
  mutable std::size_t budget_;
};

}  // namespace mirel::nn::codec
