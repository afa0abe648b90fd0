// The binary form of a dense matrix: one FlatBuffers table (DenseFloat32 or DenseFloat64) as the
// root of its own buffer, without file identifier or size prefix.

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/dense.h"
#include "mirel/mat/fbs/dense/dense.h"

namespace mirel::mat {

namespace fb = ::mirel::mat::fbs::dense;

namespace {

template <Width E>
struct Table;
template <>
struct Table<float> {
  using Type = fb::DenseFloat32;
  using Builder = fb::DenseFloat32Builder;
  static constexpr std::int32_t kDtype = 0;
  static bool Verify(const std::uint8_t* p, std::size_t n) { return fb::VerifyDenseFloat32(p, n); }
};
template <>
struct Table<double> {
  using Type = fb::DenseFloat64;
  using Builder = fb::DenseFloat64Builder;
  static constexpr std::int32_t kDtype = 1;
  static bool Verify(const std::uint8_t* p, std::size_t n) { return fb::VerifyDenseFloat64(p, n); }
};

// What a checked buffer holds.
template <Width E>
struct Decoded {
  bool requires_grad = false;
  int rows = 0;
  int cols = 0;
  const E* values = nullptr;
  std::size_t count = 0;
};

// Checks the bytes and reads the table. The structure is verified first with the 32-bit table
// (whose checks hold for both kinds), so a table of the other kind is reported by its element
// type; then with the receiver's own table, which bounds the value vector by its real width.
// The table's scalars are read in place, which needs the buffer to start at this boundary (the
// verifier checks every offset's alignment relative to the start).
constexpr std::uintptr_t kBufferAlign = 8;

bool Aligned(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p) % kBufferAlign == 0; }

template <Width E>
common::Result<Decoded<E>> Decode(std::span<const std::uint8_t> bytes) {
  if (!Aligned(bytes.data()) && !bytes.empty()) common::Panic("mat: binary form read from a misaligned buffer");
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n < sizeof(flatbuffers::uoffset_t)) {
    return common::Error(common::Sprintf(
        "mat: malformed binary form: %zu bytes are too short for a matrix table", n));
  }
  if (!fb::VerifyDenseFloat32(p, n)) {
    return common::Error("mat: malformed binary form: not a well-formed matrix table");
  }
  const auto* raw = flatbuffers::GetRoot<flatbuffers::Table>(p);
  const std::int32_t dtype = raw->GetField<std::int32_t>(fb::kDtypeSlot, 0);
  if (dtype != Table<E>::kDtype) {
    return common::Error(common::Sprintf("mat: unexpected dtype %d", dtype));
  }
  // (For 32-bit values the check above was already the receiver's own.)
  if (!std::is_same_v<typename Table<E>::Type, fb::DenseFloat32> && !Table<E>::Verify(p, n)) {
    return common::Error("mat: malformed binary form: not a well-formed matrix table");
  }
  const auto* table = flatbuffers::GetRoot<typename Table<E>::Type>(p);
  Decoded<E> out;
  out.requires_grad = raw->GetField<std::uint8_t>(fb::kRequiresGradSlot, 0) == 1;
  const auto* shape = table->Shape();
  const std::size_t entries = shape == nullptr ? 0 : shape->size();
  if (entries != 2) {
    return common::Error(common::Sprintf(
        "mat: malformed binary form: the shape has %zu entries, expected 2", entries));
  }
  const std::int32_t rows = shape->Get(0);
  const std::int32_t cols = shape->Get(1);
  if (rows < 0 || cols < 0) {
    return common::Error(
        common::Sprintf("mat: malformed binary form: negative shape %d×%d", rows, cols));
  }
  const auto* data = table->Data();
  out.count = data == nullptr ? 0 : data->size();
  if (static_cast<long long>(rows) * cols != static_cast<long long>(out.count)) {
    return common::Error(
        common::Sprintf("mat: malformed binary form: shape %d×%d does not match %zu values", rows,
                        cols, out.count));
  }
  out.rows = rows;
  out.cols = cols;
  out.values = data == nullptr ? nullptr : reinterpret_cast<const E*>(data->Data());
  return out;
}

}  // namespace

template <Width E>
common::Result<std::vector<std::uint8_t>> Dense<E>::MarshalBinary() const {
  const std::size_t n = data_.size();
  // Two vectors with their counts and padding, the table with its vtable, the root offset.
  const unsigned long long estimate = 4ULL * 2 + 8 + 8ULL * 2 + sizeof(E) * n + 64;
  if (estimate >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return common::Error(common::Sprintf(
        "mat: cannot write the binary form of a %d×%d matrix: it would exceed 2 gigabytes", rows(),
        cols()));
  }
  flatbuffers::FlatBufferBuilder builder(static_cast<std::size_t>(estimate));
  const std::int32_t shape[2] = {shape_[0], shape_[1]};
  auto shape_offset = builder.CreateVector(shape, 2);
  auto data_offset = builder.CreateVector(data_.data(), n);
  typename Table<E>::Builder table(builder);
  table.add_Dtype(Table<E>::kDtype);
  table.add_RequiresGrad(requires_grad_);
  table.add_Shape(shape_offset);
  table.add_Data(data_offset);
  builder.Finish(table.Finish());
  const std::uint8_t* p = builder.GetBufferPointer();
  return std::vector<std::uint8_t>(p, p + builder.GetSize());
}

template <Width E>
common::Status Dense<E>::UnmarshalBinary(std::span<const std::uint8_t> bytes) {
  // Bytes at any other address (a form inside a larger record may sit at any offset) are read
  // from an aligned copy.
  std::vector<std::uint64_t> aligned;
  if (!Aligned(bytes.data()) && !bytes.empty()) {
    aligned.resize((bytes.size() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    bytes = {reinterpret_cast<const std::uint8_t*>(aligned.data()), bytes.size()};
  }
  ASSIGN_OR_RETURN(Decoded<E> d, Decode<E>(bytes));
  auto values = float_::List<E>::Uninitialized(d.count);
  if (d.count != 0) std::memcpy(values.data(), d.values, d.count * sizeof(E));
  data_ = std::move(values);
  shape_ = {d.rows, d.cols};
  requires_grad_ = d.requires_grad;
  return common::OkStatus();
}

template <Width E>
common::Status Dense<E>::UnmarshalBinary(std::span<std::uint8_t> bytes,
                                         std::shared_ptr<const void> owner) {
  // Only a buffer at the table's boundary can be viewed in place.
  if (!Aligned(bytes.data())) return UnmarshalBinary(std::span<const std::uint8_t>(bytes));
  ASSIGN_OR_RETURN(Decoded<E> d, Decode<E>(bytes));
  const auto address = reinterpret_cast<std::uintptr_t>(d.values);
  if (address % alignof(E) != 0) return UnmarshalBinary(std::span<const std::uint8_t>(bytes));
  // The checked table lies inside `bytes`, which the caller lets this matrix change.
  E* values = const_cast<E*>(d.values);
  data_ = float_::List<E>::View(values, d.count, std::move(owner));
  shape_ = {d.rows, d.cols};
  requires_grad_ = d.requires_grad;
  return common::OkStatus();
}

template common::Result<std::vector<std::uint8_t>> Dense<float>::MarshalBinary() const;
template common::Result<std::vector<std::uint8_t>> Dense<double>::MarshalBinary() const;
template common::Status Dense<float>::UnmarshalBinary(std::span<const std::uint8_t>);
template common::Status Dense<double>::UnmarshalBinary(std::span<const std::uint8_t>);
template common::Status Dense<float>::UnmarshalBinary(std::span<std::uint8_t>,
                                                      std::shared_ptr<const void>);
template common::Status Dense<double>::UnmarshalBinary(std::span<std::uint8_t>,
                                                       std::shared_ptr<const void>);

}  // namespace mirel::mat
