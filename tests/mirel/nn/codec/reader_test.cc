// Damaged and hostile buffers must give errors, never crashes, hangs or out-of-bounds reads
// (the sanitizer build checks the last).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirel/nn/codec/codec.h"

namespace mirel::nn::codec {

// A tree of nested vectors with integer leaves, read through an adapter.
struct Tree {
  std::vector<Tree> kids;
  std::int64_t leaf = 0;
};

template <>
struct Adapter<Tree> {
  static common::Status Encode(Encoder& e, const Tree& t) {
    if (t.kids.empty()) return EncodeValue(e, t.leaf);
    return EncodeValue(e, t.kids);
  }
  static common::Status Decode(Decoder& d, const Value& v, Tree& t) {
    if (v.type() == flexbuffers::FBT_INT) {
      ASSIGN_OR_RETURN(t.leaf, v.AsInt());
      return common::OkStatus();
    }
    return DecodeValue(d, v, t.kids);
  }
};

namespace {

using ::testing::HasSubstr;

class Part {
 public:
  virtual ~Part() = default;
};
class Leaf final : public Part {
 public:
  std::vector<double> Values;
  std::map<std::string, std::int64_t> Index;
  template <class Ar>
  void Fields(Ar& a) {
    a("Values", Values);
    a("Index", Index);
  }
};
const bool kRegistered = (Register<Leaf, Part>("test.Leaf"), true);

struct Doc {
  std::string Title;
  std::vector<std::shared_ptr<Part>> Parts;
  std::vector<std::uint8_t> Raw;
  bool On = false;
  template <class Ar>
  void Fields(Ar& a) {
    a("Title", Title);
    a("Parts", Parts);
    a("Raw", Raw);
    a("On", On);
  }
};

std::vector<std::uint8_t> Sample() {
  Doc doc;
  doc.Title = "sample";
  for (int i = 0; i < 3; ++i) {
    auto leaf = std::make_shared<Leaf>();
    leaf->Values = {1.5, -2.25, 1e300};
    leaf->Index = {{"a", i}, {"bb", 1000 * i}};
    doc.Parts.push_back(leaf);
  }
  doc.Raw = {1, 2, 3, 4, 5};
  doc.On = true;
  Encoder e;
  EXPECT_TRUE(e.Encode(doc).ok());
  return e.bytes();
}

common::Status DecodeBytes(std::vector<std::uint8_t> bytes) {
  Decoder d(bytes, nullptr);
  Doc doc;
  return d.Decode(doc);
}

TEST(ReaderTest, EmptyAndCutOffDataFail) {
  auto empty = DecodeBytes({});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrEmpty()));

  const auto sample = Sample();
  ASSERT_TRUE(DecodeBytes(sample).ok());
  // The root sits at the end, so every proper prefix loses it.
  for (std::size_t n = 1; n < sample.size(); ++n) {
    auto s = DecodeBytes(std::vector<std::uint8_t>(sample.begin(), sample.begin() + n));
    EXPECT_FALSE(s.ok()) << "prefix of " << n << " bytes decoded";
  }
}

TEST(ReaderTest, CorruptedBytesNeverCrash) {
  const auto sample = Sample();
  int failures = 0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      auto bytes = sample;
      bytes[i] ^= mask;
      if (!DecodeBytes(bytes).ok()) ++failures;
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(ReaderTest, SelfReferenceStopsAtTheDepthLimit) {
  // A vector whose only element points back at the vector itself.
  std::vector<std::uint8_t> bytes = {
      1,   // vector size
      0,   // element 0: offset 0, i.e. the vector's own data
      40,  // element 0 type: vector, child width 1
      2,   // root: offset back to the vector's data
      40,  // root type: vector, child width 1
      1,   // root width
  };
  Decoder d(bytes, nullptr);
  Tree t;
  auto s = d.Decode(t);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrCorrupted()));
}

TEST(ReaderTest, SharedPartsCannotExplodeTheWork) {
  // Three levels of 200-element vectors, each element of a level pointing at the one vector of
  // the level below: 8 million leaves from about 1.2 KB.
  constexpr int n = 200;
  std::vector<std::uint8_t> b;
  auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  b.push_back(n);  // level 0: n inline ints, width 1
  const std::size_t v0 = b.size();
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < n; ++i) b.push_back(flexbuffers::FBT_INT << 2);
  std::size_t below = v0;
  std::uint8_t below_width_bits = 0;  // width 1
  for (int level = 1; level <= 2; ++level) {
    if (b.size() % 2) b.push_back(0);
    put16(n);
    const std::size_t start = b.size();
    for (int i = 0; i < n; ++i) put16(static_cast<std::uint16_t>(b.size() - below));
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>((flexbuffers::FBT_VECTOR << 2) | below_width_bits));
    below = start;
    below_width_bits = 1;  // width 2
  }
  if (b.size() % 2) b.push_back(0);
  put16(static_cast<std::uint16_t>(b.size() - below));
  b.push_back(static_cast<std::uint8_t>((flexbuffers::FBT_VECTOR << 2) | 1));
  b.push_back(2);

  Decoder d(b, nullptr);
  Tree t;
  auto s = d.Decode(t);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("shares parts excessively"));
}

TEST(ReaderTest, KeysNamingOneLongTextCannotExplodeTheWork) {
  // A record whose 2,000 keys all name the same 4,000-byte text: 8 MB of key scanning from 14 KB.
  constexpr int n = 2000;
  constexpr std::size_t key_length = 4000;
  std::vector<std::uint8_t> b(key_length, 'k');
  b.push_back(0);
  auto put16 = [&](std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  if (b.size() % 2) b.push_back(0);
  put16(n);  // the keys vector: n offsets back to the one text
  const std::size_t keys = b.size();
  for (int i = 0; i < n; ++i) put16(b.size());
  const std::size_t prefix = b.size();
  put16(prefix - keys);  // the map: keys offset, key width, size, values, types
  put16(2);
  put16(n);
  const std::size_t values = b.size();
  for (int i = 0; i < n; ++i) put16(0);
  for (int i = 0; i < n; ++i) b.push_back(flexbuffers::FBT_INT << 2);
  put16(b.size() - values);  // the root
  b.push_back(static_cast<std::uint8_t>((flexbuffers::FBT_MAP << 2) | 1));
  b.push_back(2);

  Decoder d(b, nullptr);
  Leaf leaf;
  auto s = d.Decode(leaf);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("shares parts excessively"));
}

}  // namespace
}  // namespace mirel::nn::codec
