/*
 * Writes FlexBuffers data front to back and passes the bytes to a sink in chunks through pending_.
 * Each call pushes a value onto stack_. EndVector and EndMap write a container's pending values
 * and replace them with one value recording where the container starts. Finish writes the last
 * value as the root, followed by its packed type and width. An offset is always the distance back
 * from the current size_ to a recorded start, so bytes already passed to the sink are never needed
 * again.
 */
#include "mirel/nn/codec/writer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace mirel::nn::codec {

namespace {

// Bytes are collected up to this size before they go to the sink; larger pieces go directly.
constexpr std::size_t kPending = 1 << 20;

}  // namespace

// Reserving kPending up front keeps pending_ from reallocating while it fills.
StreamWriter::StreamWriter(Sink sink) : sink_(std::move(sink)) { pending_.reserve(kPending); }

// Once status_ holds an error, pending bytes are dropped without calling the sink, so the first
// error is the one kept.
void StreamWriter::Flush() {
  if (!pending_.empty() && status_.ok()) status_ = sink_(pending_);
  pending_.clear();
}

// size_ grows even after an error, so positions and size() keep counting every byte. A piece that
// fits is appended to pending_. Otherwise pending_ is flushed first, then a piece under kPending
// is buffered and a larger one goes straight to the sink, which keeps the byte order. With 900 KiB
// pending, a 200 KiB piece flushes the 900 KiB and is then buffered alone.
void StreamWriter::Bytes(const void* data, std::size_t n) {
  size_ += n;
  if (!status_.ok()) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (pending_.size() + n <= kPending) {
    pending_.insert(pending_.end(), p, p + n);
    return;
  }
  Flush();
  if (n < kPending) {
    pending_.insert(pending_.end(), p, p + n);
  } else if (status_.ok()) {
    status_ = sink_(std::span<const std::uint8_t>(p, n));
  }
}

// Pads with zeros so size_ becomes a multiple of 1 << width bytes: size_ 13 with BitWidth 2 adds 3
// bytes. The padding never exceeds 7 bytes, so kZeros suffices. Returns the byte width for the
// writes that follow.
std::uint8_t StreamWriter::Align(flexbuffers::BitWidth width) {
  const std::size_t bytes = std::size_t{1} << width;
  static constexpr std::array<std::uint8_t, 8> kZeros{};
  Bytes(kZeros.data(), flatbuffers::PaddingBytes(size_, bytes));
  return static_cast<std::uint8_t>(bytes);
}

// Little-endian: the low `width` bytes of the value (the engine runs on little-endian machines
// only, as the model file's matrices are read in place).
void StreamWriter::WriteScalar(std::uint64_t bits, std::size_t width) { Bytes(&bits, width); }

// Scalars are written at the slot width, and a float shrinks to 4 bytes unless the slot is 8 wide.
// Every other type keeps in u_ the position where its data starts, and its slot gets the distance
// back from size_ to that position.
void StreamWriter::WriteAny(const Value& v, std::uint8_t width) {
  switch (v.type_) {
    case flexbuffers::FBT_NULL:
    case flexbuffers::FBT_INT:
    case flexbuffers::FBT_BOOL:
    case flexbuffers::FBT_UINT:
      WriteScalar(v.u_, width);
      break;
    case flexbuffers::FBT_FLOAT:
      if (width == 8) {
        Bytes(&v.f_, 8);
      } else {
        const float f = static_cast<float>(v.f_);
        Bytes(&f, 4);
      }
      break;
    default:
      WriteScalar(size_ - v.u_, width);  // an offset back to the value
      break;
  }
}

// A key text is written once, with its NUL; later uses push a value pointing at the first copy.
// The Entry keeps a pointer to the text stored in keys_, which stays valid because std::map nodes
// do not move, so EndMap can sort by text.
void StreamWriter::Key(const char* key) {
  auto it = keys_.find(std::string_view(key));
  if (it == keys_.end()) {
    it = keys_.emplace(key, size_).first;
    Bytes(key, it->first.size() + 1);
  }
  stack_.push_back(Entry{Value(static_cast<std::uint64_t>(it->second), flexbuffers::FBT_KEY,
                               flexbuffers::BIT_WIDTH_8),
                         &it->first});
}

// A repeated string pushes a value pointing at the earlier copy instead of writing it again.
// strings_ records where the text starts, not where the length before it starts.
void StreamWriter::String(const char* s, std::size_t len) {
  const std::string_view text(s, len);
  auto it = strings_.find(text);
  if (it != strings_.end()) {
    Push(Value(static_cast<std::uint64_t>(it->second), flexbuffers::FBT_STRING, flexbuffers::WidthU(len)));
    return;
  }
  const std::size_t at = WriteBlob(s, len, 1, flexbuffers::FBT_STRING);
  strings_.emplace(text, at);
}

void StreamWriter::Blob(const void* data, std::size_t len) { WriteBlob(data, len, 0, flexbuffers::FBT_BLOB); }

// Aligns to the width the length needs, writes the length, then the bytes and, when trailing is
// nonzero, one NUL that the length does not count. Returns where the bytes start, since that is
// the position offsets point to.
std::size_t StreamWriter::WriteBlob(const void* data, std::size_t len, std::size_t trailing,
                                    flexbuffers::Type type) {
  const flexbuffers::BitWidth width = flexbuffers::WidthU(len);
  WriteScalar(len, Align(width));
  const std::size_t at = size_;
  Bytes(data, len);
  if (trailing > 0) {
    static constexpr std::uint8_t kNul = 0;
    Bytes(&kNul, 1);
  }
  Push(Value(static_cast<std::uint64_t>(at), type, width));
  return at;
}

// The length is already written when fill runs, so a mismatch is recorded in status_ unless an
// earlier error is there. The blob value is still pushed, so the stack keeps its shape.
void StreamWriter::BlobFrom(std::size_t len, const std::function<void(const Put&)>& fill) {
  const flexbuffers::BitWidth width = flexbuffers::WidthU(len);
  WriteScalar(len, Align(width));
  const std::size_t at = size_;
  fill([this](std::span<const std::uint8_t> piece) { Bytes(piece.data(), piece.size()); });
  if (size_ - at != len && status_.ok()) {
    status_ = common::Error("codec: a streamed blob of " + std::to_string(len) + " bytes got " +
                            std::to_string(size_ - at));
  }
  Push(Value(static_cast<std::uint64_t>(at), flexbuffers::FBT_BLOB, width));
}

// Takes every step-th entry from start to the stack's end. The slot width is the widest one needed
// by the count, by each element's offset from its own slot (ElemWidth gets the element's index
// plus the prefix slots), and for maps by the keys offset. Maps write the keys offset and the key
// byte width before the count; untyped vectors add one packed type per element after the elements.
// A typed vector takes its element type from its first entry, and an empty one stays FBT_KEY.
StreamWriter::Value StreamWriter::CreateVector(std::size_t start, std::size_t len, std::size_t step, bool typed,
                                               const Value* keys) {
  auto width = flexbuffers::WidthU(len);
  std::size_t prefix = 1;
  if (keys != nullptr) {
    width = std::max(width, keys->ElemWidth(size_, 0));
    prefix += 2;
  }
  flexbuffers::Type type = flexbuffers::FBT_KEY;
  for (std::size_t i = start; i < stack_.size(); i += step) {
    width = std::max(width, stack_[i].value.ElemWidth(size_, i - start + prefix));
    if (typed && i == start) type = stack_[i].value.type_;
  }
  const std::uint8_t bytes = Align(width);
  if (keys != nullptr) {
    WriteScalar(size_ - keys->u_, bytes);
    WriteScalar(std::uint64_t{1} << keys->min_bit_width_, bytes);
  }
  WriteScalar(len, bytes);
  const std::size_t at = size_;
  for (std::size_t i = start; i < stack_.size(); i += step) WriteAny(stack_[i].value, bytes);
  if (!typed) {
    for (std::size_t i = start; i < stack_.size(); i += step) {
      const std::uint8_t packed = stack_[i].value.StoredPackedType(width);
      Bytes(&packed, 1);
    }
  }
  return Value(static_cast<std::uint64_t>(at),
               keys != nullptr ? flexbuffers::FBT_MAP : (typed ? flexbuffers::ToTypedVector(type) : flexbuffers::FBT_VECTOR),
               width);
}

void StreamWriter::EndVector(std::size_t start) {
  const Value v = CreateVector(start, stack_.size() - start, 1, false, nullptr);
  stack_.resize(start);
  Push(v);
}

// From start the stack holds key, value, key, value, and so on. The pairs are sorted by key text
// and written back. Then the keys become a typed vector and the values an untyped vector that
// refers to it. The &a != &b test keeps std::sort's comparison of an element with itself from
// counting as a duplicate.
void StreamWriter::EndMap(std::size_t start) {
  const std::size_t len = (stack_.size() - start) / 2;
  // Pairs sorted by key text; equal keys are flagged.
  std::vector<std::pair<Entry, Entry>> pairs(len);
  for (std::size_t i = 0; i < len; ++i) pairs[i] = {stack_[start + 2 * i], stack_[start + 2 * i + 1]};
  std::sort(pairs.begin(), pairs.end(), [this](const auto& a, const auto& b) {
    const int c = a.first.key->compare(*b.first.key);
    if (c == 0 && &a != &b) duplicate_keys_ = true;
    return c < 0;
  });
  for (std::size_t i = 0; i < len; ++i) {
    stack_[start + 2 * i] = pairs[i].first;
    stack_[start + 2 * i + 1] = pairs[i].second;
  }
  const Value keys = CreateVector(start, len, 2, true, nullptr);
  const Value map = CreateVector(start + 1, len, 2, false, &keys);
  stack_.resize(start);
  Push(map);
}

// stack_.at(0) throws std::out_of_range when nothing was pushed. The root slot is aligned to the
// root's own width, and the two tail bytes are its packed type and that width, which Reader::Root
// reads from the end.
void StreamWriter::Finish() {
  const Value& root = stack_.at(0).value;
  const std::uint8_t width = Align(root.ElemWidth(size_, 0));
  WriteAny(root, width);
  const std::uint8_t tail[2] = {root.StoredPackedType(), width};
  Bytes(tail, 2);
  Flush();
}

}  // namespace mirel::nn::codec
