/*
 * Decodes FlexBuffers data from a caller-owned buffer, checking every offset, size and width at
 * the point it is followed. Reader::Root reads the two trailing bytes to build the root Value.
 * AsVector and AsMap check a Value's layout and turn it into a Vector or Map, whose at, key and
 * value yield further Values. Every Value, Vector and Map points back to its Reader, and every
 * read goes through its Inside check. AsString, AsBlob, AsVector and Map::key also charge the
 * Reader's one mutable budget, so data referred to many times eventually fails instead of costing
 * unbounded work.
 */
#include "mirel/nn/codec/reader.h"

#include <cstring>
#include <limits>

#include "common/strings.h"

namespace mirel::nn::codec {

namespace {

using flexbuffers::Type;

// Keys are field names; anything longer is taken for damage.
constexpr std::size_t kMaxKeyLength = 4096;

// Copies width bytes into an unsigned integer of that size in host byte order; memcpy avoids
// unaligned loads. Any width other than 1, 2 or 4 reads 8 bytes, so callers must have checked the
// width and that the bytes lie inside the buffer.
std::uint64_t ReadUInt(const std::uint8_t* p, std::uint8_t width) {
  switch (width) {
    case 1: return p[0];
    case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Like ReadUInt but sign-extends, so a one-byte 0xFF yields -1.
std::int64_t ReadInt(const std::uint8_t* p, std::uint8_t width) {
  switch (width) {
    case 1: return static_cast<std::int8_t>(p[0]);
    case 2: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { std::int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// The root width byte and a map's key width come from the buffer and must be one of these four
// byte widths.
bool ValidWidth(std::uint64_t w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// Accepts packed type codes from FBT_NULL through FBT_BOOL, plus FBT_VECTOR_BOOL; any other code
// read from a type byte is rejected before a Value is built from it.
bool ValidType(unsigned t) { return t <= flexbuffers::FBT_BOOL || t == flexbuffers::FBT_VECTOR_BOOL; }

// Passes ErrCorrupted as the second argument, so every malformed-buffer error carries that one
// error along with its detail.
common::Error Corrupted(const std::string& detail) {
  return common::Error("corrupted or truncated data: " + detail, ErrCorrupted());
}

}  // namespace

const common::Error& ErrCorrupted() {
  static const common::Error err("corrupted or truncated data");
  return err;
}

const common::Error& ErrEmpty() {
  static const common::Error err("unexpected end of input: no data");
  return err;
}

// Each indirect form shares the name of its direct kind; every vector type, typed or fixed, falls
// to the default.
std::string_view Value::KindName() const {
  switch (type_) {
    case flexbuffers::FBT_NULL: return "null";
    case flexbuffers::FBT_INT:
    case flexbuffers::FBT_INDIRECT_INT: return "integer";
    case flexbuffers::FBT_UINT:
    case flexbuffers::FBT_INDIRECT_UINT: return "unsigned integer";
    case flexbuffers::FBT_FLOAT:
    case flexbuffers::FBT_INDIRECT_FLOAT: return "float";
    case flexbuffers::FBT_KEY: return "key";
    case flexbuffers::FBT_STRING: return "string";
    case flexbuffers::FBT_MAP: return "map";
    case flexbuffers::FBT_BLOB: return "blob";
    case flexbuffers::FBT_BOOL: return "bool";
    default: return "vector";
  }
}

// The offset is stored at the parent's slot width and counts backwards from data_. An offset
// larger than data_'s distance from the buffer start would point before the buffer: with data_ 10
// bytes in, offset 10 yields the buffer start and offset 12 fails. Only the start is checked here;
// callers check that the target bytes fit.
common::Result<std::uint8_t*> Value::Indirect() const {
  const std::uint64_t off = ReadUInt(data_, parent_width_);
  if (off > static_cast<std::uint64_t>(data_ - r_->begin())) return Corrupted("offset out of range");
  return data_ - off;
}

// The count sits in the byte_width_ bytes just before p. Dividing before multiplying keeps n *
// elem_width from overflowing before Inside checks the run. The span has n entries, which for
// strings and blobs (elem_width 1) are exactly their bytes.
common::Result<std::span<std::uint8_t>> Value::Sized(std::uint8_t* p, std::size_t elem_width) const {
  if (p - r_->begin() < byte_width_) return Corrupted("size field out of range");
  const std::uint64_t n = ReadUInt(p - byte_width_, byte_width_);
  if (n > std::numeric_limits<std::size_t>::max() / elem_width || !r_->Inside(p, n * elem_width)) {
    return Corrupted("data runs past the end");
  }
  return std::span<std::uint8_t>(p, static_cast<std::size_t>(n));
}

// An indirect int is read at its own byte_width_ at the offset target, while a direct one uses the
// width of the slot holding it. Unsigned kinds go through AsUInt and fail above INT64_MAX. AsInt
// and AsUInt call each other only for the kinds the other reads directly, so they cannot recurse
// endlessly.
common::Result<std::int64_t> Value::AsInt() const {
  switch (type_) {
    case flexbuffers::FBT_INT: return ReadInt(data_, parent_width_);
    case flexbuffers::FBT_UINT:
    case flexbuffers::FBT_INDIRECT_UINT: {
      ASSIGN_OR_RETURN(std::uint64_t u, AsUInt());
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return common::Error(common::Sprintf("integer %llu out of range",
                                             static_cast<unsigned long long>(u)));
      }
      return static_cast<std::int64_t>(u);
    }
    case flexbuffers::FBT_INDIRECT_INT: {
      ASSIGN_OR_RETURN(std::uint8_t * p, Indirect());
      if (!r_->Inside(p, byte_width_)) return Corrupted("value out of range");
      return ReadInt(p, byte_width_);
    }
    default: return common::Error("expected integer, found " + std::string(KindName()));
  }
}

// Mirrors AsInt: signed kinds go through AsInt and negative values fail.
common::Result<std::uint64_t> Value::AsUInt() const {
  switch (type_) {
    case flexbuffers::FBT_UINT: return ReadUInt(data_, parent_width_);
    case flexbuffers::FBT_INDIRECT_UINT: {
      ASSIGN_OR_RETURN(std::uint8_t * p, Indirect());
      if (!r_->Inside(p, byte_width_)) return Corrupted("value out of range");
      return ReadUInt(p, byte_width_);
    }
    case flexbuffers::FBT_INT:
    case flexbuffers::FBT_INDIRECT_INT: {
      ASSIGN_OR_RETURN(std::int64_t i, AsInt());
      if (i < 0) return common::Error(common::Sprintf("integer %lld out of range", static_cast<long long>(i)));
      return static_cast<std::uint64_t>(i);
    }
    default: return common::Error("expected integer, found " + std::string(KindName()));
  }
}

// Floats are either 4 or 8 bytes wide. A direct float takes the parent slot's width and an
// indirect one its own width; any other width is reported as corrupted.
common::Result<double> Value::AsDouble() const {
  const std::uint8_t* p = data_;
  std::uint8_t width = parent_width_;
  if (type_ == flexbuffers::FBT_INDIRECT_FLOAT) {
    ASSIGN_OR_RETURN(p, Indirect());
    width = byte_width_;
    if (!r_->Inside(p, width)) return Corrupted("value out of range");
  } else if (type_ != flexbuffers::FBT_FLOAT) {
    return common::Error("expected float, found " + std::string(KindName()));
  }
  if (width == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return static_cast<double>(f);
  }
  if (width == 8) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  return Corrupted("float of width " + std::to_string(width));
}

common::Result<bool> Value::AsBool() const {
  if (type_ != flexbuffers::FBT_BOOL) return common::Error("expected bool, found " + std::string(KindName()));
  // Any nonzero stored value counts as true.
  return ReadUInt(data_, parent_width_) != 0;
}

// Sized checks the length field and the counted bytes; the view covers only the counted bytes.
// Charging the length keeps many values that share one long string from costing more than the
// budget allows.
common::Result<std::string_view> Value::AsString() const {
  if (type_ != flexbuffers::FBT_STRING) {
    return common::Error("expected string, found " + std::string(KindName()));
  }
  ASSIGN_OR_RETURN(std::uint8_t * p, Indirect());
  ASSIGN_OR_RETURN(auto bytes, Sized(p, 1));
  RETURN_IF_ERROR(r_->Charge(bytes.size()));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The span views the mutable buffer in place, so writes through it change the caller's buffer.
common::Result<std::span<std::uint8_t>> Value::AsBlob() const {
  if (type_ != flexbuffers::FBT_BLOB) return common::Error("expected blob, found " + std::string(KindName()));
  ASSIGN_OR_RETURN(std::uint8_t * p, Indirect());
  ASSIGN_OR_RETURN(auto bytes, Sized(p, 1));
  RETURN_IF_ERROR(r_->Charge(bytes.size()));
  return bytes;
}

// Untyped vectors carry one packed type byte per element: the high six bits are the type and the
// low two bits the log2 of the byte width of any data it points to. For example, packed 0x16 gives
// type 5 and width 1 << 2 = 4. Typed vector elements share elem_type_ and get width 1 for their
// own data.
common::Result<Value> Vector::at(std::size_t i) const {
  if (types_ != nullptr) {
    const std::uint8_t packed = types_[i];
    const unsigned type = packed >> 2;
    if (!ValidType(type)) return Corrupted("invalid value type");
    return Value(r_, data_ + i * width_, width_, static_cast<std::uint8_t>(1u << (packed & 3)),
                 static_cast<Type>(type));
  }
  return Value(r_, data_ + i * width_, width_, 1, elem_type_);
}

// Each key slot holds an offset back to a NUL-terminated text. The NUL scan stops at the buffer
// end or after kMaxKeyLength bytes, whichever comes first, so keys of at most 4095 bytes pass and
// a 4096-byte key fails as unterminated.
common::Result<std::string_view> Map::key(std::size_t i) const {
  const std::uint8_t* kp = keys_ + i * key_width_;
  const std::uint64_t off = ReadUInt(kp, key_width_);
  const Reader* r = values_.r_;
  if (off > static_cast<std::uint64_t>(kp - r->begin())) return Corrupted("key offset out of range");
  const std::uint8_t* s = kp - off;
  const std::size_t remaining = static_cast<std::size_t>(r->end() - s);
  const std::size_t avail = remaining < kMaxKeyLength ? remaining : kMaxKeyLength;
  const void* nul = std::memchr(s, 0, avail);
  if (nul == nullptr) return Corrupted("unterminated key");
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - s);
  // Many keys may name the same long text: each scan counts against the budget like a string.
  RETURN_IF_ERROR(r->Charge(length + 1));
  return std::string_view(reinterpret_cast<const char*>(s), length);
}

// The budget is 16 units per buffer byte plus 1 << 20 units, so a 1000-byte buffer may charge
// 16000 + 1048576 = 1064576 units in all.
Reader::Reader(std::span<std::uint8_t> buffer)
    : begin_(buffer.data()), size_(buffer.size()), budget_(16 * buffer.size() + (1u << 20)) {}

// Const because decoding only reads, yet every object from this Reader spends the same budget. A
// charge larger than what remains fails and leaves the budget unchanged.
common::Status Reader::Charge(std::size_t units) const {
  if (units > budget_) return Corrupted("data refers to itself or shares parts excessively");
  budget_ -= units;
  return common::OkStatus();
}

// The last byte is the root's width and the one before it the root's packed type; the root slot is
// the width bytes before those two. A 10-byte buffer ending in width 4 puts the root slot at bytes
// 4 to 7. The size checks keep that slot inside the buffer.
common::Result<Value> Reader::Root() const {
  if (size_ == 0) return ErrEmpty();
  if (size_ < 3) return Corrupted("buffer too short");
  const std::uint8_t width = begin_[size_ - 1];
  const std::uint8_t packed = begin_[size_ - 2];
  if (!ValidWidth(width) || size_ - 2 < width) return Corrupted("invalid root");
  const unsigned type = packed >> 2;
  if (!ValidType(type)) return Corrupted("invalid root type");
  return Value(this, begin_ + size_ - 2 - width, width, static_cast<std::uint8_t>(1u << (packed & 3)),
               static_cast<Type>(type));
}

// Untyped vectors and maps share one layout: the count, then the elements at byte_width_ each,
// then one type byte per element. The count check therefore divides the bytes left after p by
// byte_width_ + 1; with 20 bytes left and width 4, at most 4 elements fit. Typed vectors have a
// count and elements only, and fixed typed vectors take their length from the type. Charging size
// plus one makes even empty vectors cost work.
common::Result<Vector> Reader::AsVector(const Value& v) const {
  Vector out;
  out.r_ = this;
  out.width_ = v.byte_width_;
  const Type t = v.type_;
  if (t == flexbuffers::FBT_VECTOR || t == flexbuffers::FBT_MAP) {
    ASSIGN_OR_RETURN(std::uint8_t * p, v.Indirect());
    if (p - begin_ < v.byte_width_) return Corrupted("size field out of range");
    const std::uint64_t n = ReadUInt(p - v.byte_width_, v.byte_width_);
    // n elements of byte_width bytes, then n type bytes.
    if (n > (size_ - static_cast<std::size_t>(p - begin_)) / (v.byte_width_ + 1u)) {
      return Corrupted("vector runs past the end");
    }
    out.data_ = p;
    out.size_ = static_cast<std::size_t>(n);
    out.types_ = p + out.size_ * v.byte_width_;
  } else if (flexbuffers::IsTypedVector(t)) {
    ASSIGN_OR_RETURN(std::uint8_t * p, v.Indirect());
    ASSIGN_OR_RETURN(auto elems, v.Sized(p, v.byte_width_));
    out.data_ = p;
    out.size_ = elems.size();
    out.elem_type_ = flexbuffers::ToTypedVectorElementType(t);
  } else if (flexbuffers::IsFixedTypedVector(t)) {
    ASSIGN_OR_RETURN(std::uint8_t * p, v.Indirect());
    std::uint8_t len = 0;
    out.elem_type_ = flexbuffers::ToFixedTypedVectorElementType(t, &len);
    if (!Inside(p, static_cast<std::size_t>(len) * v.byte_width_)) return Corrupted("vector runs past the end");
    out.data_ = p;
    out.size_ = len;
  } else {
    return common::Error("expected vector, found " + std::string(v.KindName()));
  }
  RETURN_IF_ERROR(Charge(out.size_ + 1));
  return out;
}

// The values are read as an untyped vector. The three slots before its data hold an offset back to
// the keys (measured from the first slot), the key byte width, and the count. The keys form a
// typed vector of offsets; its own count must equal the value count, and all its slots must lie in
// the buffer.
common::Result<Map> Reader::AsMap(const Value& v) const {
  if (v.type_ != flexbuffers::FBT_MAP) return common::Error("expected map, found " + std::string(v.KindName()));
  Map m;
  ASSIGN_OR_RETURN(m.values_, AsVector(v));
  std::uint8_t* p = m.values_.data_;
  const std::uint8_t w = v.byte_width_;
  if (p - begin_ < 3 * w) return Corrupted("map prefix out of range");
  const std::uint8_t* prefix = p - 3 * w;
  const std::uint64_t keys_off = ReadUInt(prefix, w);
  if (keys_off > static_cast<std::uint64_t>(prefix - begin_)) return Corrupted("keys offset out of range");
  const std::uint8_t* keys = prefix - keys_off;
  const std::uint64_t key_width = ReadUInt(prefix + w, w);
  if (!ValidWidth(key_width)) return Corrupted("invalid key width");
  m.key_width_ = static_cast<std::uint8_t>(key_width);
  if (keys - begin_ < m.key_width_) return Corrupted("keys size out of range");
  const std::uint64_t nkeys = ReadUInt(keys - m.key_width_, m.key_width_);
  if (nkeys != m.values_.size_ || !Inside(keys, m.values_.size_ * m.key_width_)) {
    return Corrupted("keys do not match values");
  }
  m.keys_ = keys;
  return m;
}

}  // namespace mirel::nn::codec
