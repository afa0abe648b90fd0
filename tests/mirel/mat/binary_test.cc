// The binary form of Dense.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/fbs/dense/dense.h"
#include "mirel/mat/test_util.h"

namespace mirel::mat {
namespace {

namespace fb = fbs::dense;
using testing_util::M;
using testing_util::ShapeOf;
using testing_util::Values;
using Bytes = std::vector<std::uint8_t>;
using V = std::vector<double>;
using S = std::vector<int>;

template <typename E>
Bytes Marshal(const Dense<E>& m) {
  auto r = m.MarshalBinary();
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

const flatbuffers::Table* Root(const Bytes& b) {
  return flatbuffers::GetRoot<flatbuffers::Table>(b.data());
}

template <typename E>
class BinaryTest : public testing::Test {};
using Widths = testing::Types<float, double>;
TYPED_TEST_SUITE(BinaryTest, Widths);

TYPED_TEST(BinaryTest, RoundTrip) {
  using E = TypeParam;
  for (bool grad : {false, true}) {
    auto m = M<E>(2, 3, {1, -2.5, 3, 0.1, 1e30, -0.0});
    m->SetRequiresGrad(grad);
    Bytes b = Marshal(*m);
    // 32-bit tables never store the element type (it equals the default), and the flag is
    // stored only when on.
    EXPECT_EQ(Root(b)->GetOptionalFieldOffset(fb::kDtypeSlot) != 0, (std::is_same_v<E, double>));
    EXPECT_EQ(Root(b)->GetOptionalFieldOffset(fb::kRequiresGradSlot) != 0, grad);

    auto copy = std::make_shared<Dense<E>>();
    ASSERT_TRUE(copy->UnmarshalBinary(std::span<const std::uint8_t>(b)).ok());
    EXPECT_EQ(ShapeOf(*copy), (S{2, 3}));
    EXPECT_EQ(Values(*copy), Values(*m));
    EXPECT_EQ(copy->RequiresGrad(), grad);
  }
  // Empty matrices travel too.
  auto empty = NewDense<E>(WithShape(0, 4));
  auto back = std::make_shared<Dense<E>>();
  ASSERT_TRUE(back->UnmarshalBinary(std::span<const std::uint8_t>(Marshal(*empty))).ok());
  EXPECT_EQ(ShapeOf(*back), (S{0, 4}));
}

TEST(BinaryFormTest, LayoutOfSmallTables) {
  // A 1 x 2 32-bit matrix [1 2], flag off, byte for byte: root offset, vtable (slots 0 and 1
  // absent), table (vtable offset, data offset, shape offset), data vector, shape vector.
  Bytes b = Marshal(*M<float>(1, 2, {1, 2}));
  const Bytes want32 = {
      0x10, 0x00, 0x00, 0x00,                          // root table at 16
      0x0c, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00,  // vtable: 12 bytes, table 12 bytes, 0, 0
      0x08, 0x00, 0x04, 0x00,                          // shape at +8, data at +4
      0x0c, 0x00, 0x00, 0x00,                          // table: vtable 12 bytes before
      0x08, 0x00, 0x00, 0x00,                          // data vector 8 bytes on
      0x10, 0x00, 0x00, 0x00,                          // shape vector 16 bytes on
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40,  // [1 2]
      0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // [1 2]
  };
  EXPECT_EQ(b, want32);
  // The 64-bit table stores Dtype 1 and the flag byte in slot order, padded to 4 bytes.
  auto g = M<double>(2, 1, {1, 2});
  g->SetRequiresGrad(true);
  const Bytes want64 = {
      0x10, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x14, 0x00, 0x10, 0x00, 0x0f, 0x00, 0x08, 0x00, 0x04,
      0x00, 0x0c, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0xf0, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(Marshal(*g), want64);
  const auto* t = Root(b);
  const auto* shape = t->GetPointer<const flatbuffers::Vector<std::int32_t>*>(8);
  const auto* data = t->GetPointer<const flatbuffers::Vector<float>*>(10);
  ASSERT_NE(shape, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(shape->size(), 2u);
  EXPECT_EQ(shape->Get(0), 1);
  EXPECT_EQ(shape->Get(1), 2);
  EXPECT_EQ(data->Get(0), 1.0f);
  EXPECT_EQ(data->Get(1), 2.0f);
  // The buffer begins with the root offset: no identifier, no size prefix.
  std::uint32_t root;
  std::memcpy(&root, b.data(), 4);
  EXPECT_LT(root, b.size());

  // A 64-bit data vector is aligned to 8 bytes (relative to the buffer), the shape vector to 4.
  Bytes d = Marshal(*M<double>(3, 1, {1, 2, 3}));
  const auto* dt = Root(d);
  const auto* dv = dt->GetPointer<const flatbuffers::Vector<double>*>(10);
  EXPECT_EQ((dv->Data() - d.data()) % 8, 0);
  EXPECT_EQ(dt->GetField<std::int32_t>(fb::kDtypeSlot, 0), 1);
}

TEST(BinaryFormTest, WidthMismatchIsReported) {
  Bytes b32 = Marshal(*M<float>(1, 2, {1, 2}));
  auto d = M<double>(1, 1, {7});
  auto st = d->UnmarshalBinary(std::span<const std::uint8_t>(b32));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mat: unexpected dtype 0");
  EXPECT_EQ(Values(*d), (V{7}));  // unchanged

  Bytes b64 = Marshal(*M<double>(1, 2, {1, 2}));
  auto f = std::make_shared<Dense<float>>();
  st = f->UnmarshalBinary(std::span<const std::uint8_t>(b64));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mat: unexpected dtype 1");
}

TEST(BinaryFormTest, ViewsTheDecodedBytes) {
  auto bytes = std::make_shared<Bytes>(Marshal(*M<double>(2, 2, {1, 2, 3, 4})));
  const std::uint8_t* begin = bytes->data();
  const std::uint8_t* end = begin + bytes->size();
  auto m = std::make_shared<Dense<double>>();
  ASSERT_TRUE(m->UnmarshalBinary(std::span<std::uint8_t>(*bytes), bytes).ok());
  const auto* values = reinterpret_cast<const std::uint8_t*>(m->data());
  EXPECT_TRUE(values >= begin && values < end);
  bytes.reset();  // the matrix keeps the bytes alive
  m->SetScalar(float_::Float(9.0), {0, 0});
  EXPECT_EQ(Values(*m), (V{9, 2, 3, 4}));

  // Values that are not aligned for their width are copied instead.
  Bytes src = Marshal(*M<double>(1, 2, {5, 6}));
  auto shifted = std::make_shared<Bytes>(src.size() + 4);
  std::memcpy(shifted->data() + 4, src.data(), src.size());
  std::span<std::uint8_t> view(shifted->data() + 4, src.size());
  auto c = std::make_shared<Dense<double>>();
  ASSERT_TRUE(c->UnmarshalBinary(view, shifted).ok());
  EXPECT_EQ(Values(*c), (V{5, 6}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c->data()) % alignof(double), 0u);
}

TEST(BinaryFormTest, ReadsAtAnyOffset) {
  // A form inside a larger record may start at any byte: both readers give the same matrix
  // (under UBSan a misaligned read of the table stops the test).
  const Bytes f32 = Marshal(*M<float>(1, 3, {1, 2, 3}));
  const Bytes f64 = Marshal(*M<double>(2, 1, {5, 6}));
  for (std::size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    auto buffer32 = std::make_shared<Bytes>(f32.size() + offset);
    std::memcpy(buffer32->data() + offset, f32.data(), f32.size());
    auto buffer64 = std::make_shared<Bytes>(f64.size() + offset);
    std::memcpy(buffer64->data() + offset, f64.data(), f64.size());
    const std::span<std::uint8_t> at32(buffer32->data() + offset, f32.size());
    const std::span<std::uint8_t> at64(buffer64->data() + offset, f64.size());

    auto copied32 = std::make_shared<Dense<float>>();
    ASSERT_TRUE(copied32->UnmarshalBinary(std::span<const std::uint8_t>(at32)).ok());
    EXPECT_EQ(Values(*copied32), (V{1, 2, 3}));
    auto viewed32 = std::make_shared<Dense<float>>();
    ASSERT_TRUE(viewed32->UnmarshalBinary(at32, buffer32).ok());
    EXPECT_EQ(Values(*viewed32), (V{1, 2, 3}));
    auto copied64 = std::make_shared<Dense<double>>();
    ASSERT_TRUE(copied64->UnmarshalBinary(std::span<const std::uint8_t>(at64)).ok());
    EXPECT_EQ(Values(*copied64), (V{5, 6}));
    auto viewed64 = std::make_shared<Dense<double>>();
    ASSERT_TRUE(viewed64->UnmarshalBinary(at64, buffer64).ok());
    EXPECT_EQ(Values(*viewed64), (V{5, 6}));
  }
}

// A hand-built table with any shape and value count.
Bytes Table32(const std::vector<std::int32_t>* shape, const std::vector<float>* data,
              std::int32_t dtype = 0) {
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<flatbuffers::Vector<std::int32_t>> so;
  flatbuffers::Offset<flatbuffers::Vector<float>> dof;
  if (shape != nullptr) so = b.CreateVector(*shape);
  if (data != nullptr) dof = b.CreateVector(*data);
  fb::DenseFloat32Builder t(b);
  t.add_Dtype(dtype);
  if (shape != nullptr) t.add_Shape(so);
  if (data != nullptr) t.add_Data(dof);
  b.Finish(t.Finish());
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(BinaryFormTest, MalformedBytesGiveErrors) {
  const std::vector<std::int32_t> three = {1, 2, 3};
  const std::vector<std::int32_t> two_by_two = {2, 2};
  const std::vector<std::int32_t> negative = {-1, -2};
  const std::vector<float> two = {1, 2};
  Bytes good = Marshal(*M<float>(2, 2, {1, 2, 3, 4}));
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes bad_root = good;
  bad_root[0] = 0xff;
  bad_root[1] = 0xff;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "mat: malformed binary form: 0 bytes are too short for a matrix table"},
      {"short", {1, 2, 3}, "mat: malformed binary form: 3 bytes are too short for a matrix table"},
      {"root outside", bad_root, "mat: malformed binary form: not a well-formed matrix table"},
      {"truncated", truncated, "mat: malformed binary form: not a well-formed matrix table"},
      {"three shape entries", Table32(&three, &two),
       "mat: malformed binary form: the shape has 3 entries, expected 2"},
      {"no shape", Table32(nullptr, &two),
       "mat: malformed binary form: the shape has 0 entries, expected 2"},
      {"product differs", Table32(&two_by_two, &two),
       "mat: malformed binary form: shape 2×2 does not match 2 values"},
      {"no data", Table32(&two_by_two, nullptr),
       "mat: malformed binary form: shape 2×2 does not match 0 values"},
      {"negative shape", Table32(&negative, &two),
       "mat: malformed binary form: negative shape -1×-2"},
      {"odd dtype", Table32(&two_by_two, &two, 7), "mat: unexpected dtype 7"},
  };
  for (const auto& c : cases) {
    auto m = M<float>(1, 1, {42});
    auto st = m->UnmarshalBinary(std::span<const std::uint8_t>(c.bytes));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(ShapeOf(*m), (S{1, 1})) << c.name;
    EXPECT_EQ(Values(*m), (V{42})) << c.name;
  }
}

TEST(BinaryFormTest, DamagedBuffersNeverReadOutside) {
  // Every prefix and every single-byte change of a valid buffer either decodes to a consistent
  // matrix or gives an error (the sanitizer builds catch any read outside the bytes).
  Bytes good = Marshal(*M<double>(2, 3, {1, 2, 3, 4, 5, 6}));
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto cut = std::make_unique<std::uint8_t[]>(n + 1);
    std::memcpy(cut.get(), good.data(), n);
    auto m = std::make_shared<Dense<double>>();
    EXPECT_FALSE(m->UnmarshalBinary(std::span<const std::uint8_t>(cut.get(), n)).ok()) << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
      Bytes bad = good;
      bad[i] ^= x;
      auto m = std::make_shared<Dense<double>>();
      if (m->UnmarshalBinary(std::span<const std::uint8_t>(bad)).ok()) {
        EXPECT_EQ(static_cast<long long>(m->rows()) * m->cols(), m->Size());
      }
    }
  }
}

TEST(BinaryFormTest, OversizedFormIsAnError) {
  // 2^28 64-bit values need 2 GiB: the form cannot hold them. The values are never read.
  const int side = 1 << 14;
  auto fake = float_::List<double>::View(reinterpret_cast<double*>(alignof(double) * 512),
                                         static_cast<std::size_t>(side) * side, nullptr);
  auto m = std::make_shared<Dense<double>>(fake, side, side);
  auto r = m->MarshalBinary();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "mat: cannot write the binary form of a 16384×16384 matrix: it would exceed 2 gigabytes");
}

}  // namespace
}  // namespace mirel::mat
