/*
 * Checks an encoder and decoder that store records described by a template Fields(Ar&) method,
 * which names each member once and so serves both writing and reading. Types that stand in
 * abstract fields are tied to a name with Register<T, Base> during static initialization. Types
 * with MarshalBinary and UnmarshalBinary supply their own bytes. MustEncode and DecodeInto wrap
 * one Encoder or Decoder per call, and each test builds values, encodes them, decodes them into a
 * fresh or pre-filled object and compares. The last tests show that Validate on a value in memory
 * gives the same verdict and message as a write and a read.
 */
#include "mirel/nn/codec/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirel::nn::codec {
namespace {

using ::testing::HasSubstr;

// --- Small records for the tests -------------------------------------------------------------

enum class Color : int { kRed = 1, kBlue = 7 };

// The archive object is called once per field with its stored name. Since Fields is not const, the
// same method lets a decoder assign into A and B.
struct Inner {
  int A = 0;
  std::string B;
  template <class Ar>
  void Fields(Ar& a) {
    a("A", A);
    a("B", B);
  }
};

// An abstract base with two registered implementations.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double Area() const = 0;
};

// Registered for Shape fields under "test.Square", so a shared_ptr<Shape> holding one can be
// written, and the stored name lets the decoder rebuild a Square.
class Square final : public Shape {
 public:
  double Side = 0;
  double Area() const override { return Side * Side; }
  template <class Ar>
  void Fields(Ar& a) {
    a("Side", Side);
  }
};

// A type with its own binary form that views the decoded buffer.
class Blobby final : public Shape {
 public:
  std::vector<std::uint8_t> bytes;
  // Only ever compared with the bounds of the decode input, never dereferenced, so the tests can
  // tell whether UnmarshalBinary saw the input itself or a copy.
  const std::uint8_t* view = nullptr;
  std::shared_ptr<const void> owner;
  double Area() const override { return static_cast<double>(bytes.size()); }
  common::Result<std::vector<std::uint8_t>> MarshalBinary() const { return bytes; }
  // Copies the span into bytes but keeps its address in view and the decoder's owner handle in
  // owner. A first byte of 0xFF is refused, which lets AbstractFieldErrors see a binary-form error
  // come back through decoding.
  common::Status UnmarshalBinary(std::span<std::uint8_t> b, std::shared_ptr<const void> o) {
    if (!b.empty() && b[0] == 0xFF) return common::Error("Blobby: bad first byte");
    bytes.assign(b.begin(), b.end());
    view = b.data();
    owner = std::move(o);
    return common::OkStatus();
  }
};

// Registered with no base: may not stand in a Shape field.
class Circle final : public Shape {
 public:
  double R = 0;
  double Area() const override { return 3 * R * R; }
  template <class Ar>
  void Fields(Ar& a) {
    a("R", R);
  }
};

// Never registered.
class Triangle final : public Shape {
 public:
  double Area() const override { return 0; }
  template <class Ar>
  void Fields(Ar&) {}
};

// Runs the registrations before any test body; the bool itself is never read. Circle gets a name
// but no base, which AbstractFieldErrors relies on.
const bool kRegistered = [] {
  Register<Square, Shape>("test.Square");
  Register<Blobby, Shape>("test.Blobby");
  Register<Circle>("test.Circle");
  return true;
}();

// Holds one field of each kind the codec handles. notStored is left out of Fields, so it is
// neither written nor read: RoundTripOfEveryKind sets it to 99 and reads back 0.
struct Everything {
  bool Flag = false;
  int Small = 0;
  std::int64_t Big = 0;
  std::uint8_t Byte = 0;
  Color Hue = Color::kRed;
  float F = 0;
  double D = 0;
  std::string Text;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  std::unordered_map<std::int64_t, std::string> ByID;
  std::optional<int> Maybe;
  std::optional<int> Nothing;
  std::vector<std::uint8_t> Raw;
  Inner Nested;
  std::shared_ptr<Inner> Ptr;
  std::shared_ptr<Inner> NullPtr;
  std::shared_ptr<Shape> Poly;
  std::shared_ptr<Shape> NullPoly;
  std::vector<std::shared_ptr<Shape>> Shapes;
  int notStored = 0;

  template <class Ar>
  void Fields(Ar& a) {
    a("Flag", Flag);
    a("Small", Small);
    a("Big", Big);
    a("Byte", Byte);
    a("Hue", Hue);
    a("F", F);
    a("D", D);
    a("Text", Text);
    a("Names", Names);
    a("Labels", Labels);
    a("ByID", ByID);
    a("Maybe", Maybe);
    a("Nothing", Nothing);
    a("Raw", Raw);
    a("Nested", Nested);
    a("Ptr", Ptr);
    a("NullPtr", NullPtr);
    a("Poly", Poly);
    a("NullPoly", NullPoly);
    a("Shapes", Shapes);
  }
};

// A failed encode records a non-fatal test failure with the error message and still returns
// whatever bytes the encoder holds.
template <class T>
std::vector<std::uint8_t> MustEncode(const T& v) {
  Encoder e;
  common::Status s = e.Encode(v);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return e.bytes();
}

// Takes the bytes by non-const reference because the Decoder is built over them. owner is passed
// on to UnmarshalBinary of binary-form types.
template <class T>
common::Status DecodeInto(std::vector<std::uint8_t>& bytes, T& out,
                          std::shared_ptr<const void> owner = nullptr) {
  Decoder d(bytes, std::move(owner));
  return d.Decode(out);
}

// Uses edge values: the int64 minimum, 255 in a uint8, an empty string inside a list, a negative
// unordered_map key and a null inside a vector of shared_ptr.
TEST(CodecTest, RoundTripOfEveryKind) {
  Everything in;
  in.Flag = true;
  in.Small = -42;
  in.Big = std::numeric_limits<std::int64_t>::min();
  in.Byte = 255;
  in.Hue = Color::kBlue;
  in.F = 0.1f;
  in.D = 1.0 / 3.0;
  // The explicit length of 10 keeps the NUL and "inside". Built from the literal alone, the string
  // would stop at "nul".
  in.Text = std::string("nul\0inside", 10);
  in.Names = {"a", "", "ccc"};
  in.Labels = {{"0", "NEG"}, {"1", "POS"}};
  in.ByID = {{3, "three"}, {-1, "minus one"}};
  in.Maybe = 5;
  in.Raw = {0, 1, 2, 255};
  in.Nested = {7, "seven"};
  in.Ptr = std::make_shared<Inner>(Inner{8, "eight"});
  auto sq = std::make_shared<Square>();
  sq->Side = 1.5;
  in.Poly = sq;
  auto blob = std::make_shared<Blobby>();
  blob->bytes = {9, 8, 7};
  // Mixes a Fields-based type, a null and a binary-form type. sq is also held by Poly, but only
  // the decoded types are checked, not whether the sharing survives.
  in.Shapes = {sq, nullptr, blob};
  in.notStored = 99;

  auto bytes = MustEncode(in);
  auto owner = std::make_shared<int>(1);
  Everything out;
  // Pre-filling out shows that a stored null pointer and an empty optional overwrite existing
  // values rather than leave them.
  out.NullPtr = std::make_shared<Inner>();  // a stored null clears it
  out.Nothing = 3;
  ASSERT_TRUE(DecodeInto(bytes, out, owner).ok());

  EXPECT_TRUE(out.Flag);
  EXPECT_EQ(out.Small, -42);
  EXPECT_EQ(out.Big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out.Byte, 255);
  EXPECT_EQ(out.Hue, Color::kBlue);
  EXPECT_EQ(out.F, 0.1f);
  EXPECT_EQ(out.D, 1.0 / 3.0);
  EXPECT_EQ(out.Text, in.Text);
  EXPECT_EQ(out.Names, in.Names);
  EXPECT_EQ(out.Labels, in.Labels);
  EXPECT_EQ(out.ByID, in.ByID);
  EXPECT_EQ(out.Maybe, 5);
  EXPECT_FALSE(out.Nothing.has_value());
  EXPECT_EQ(out.Raw, in.Raw);
  EXPECT_EQ(out.Nested.A, 7);
  EXPECT_EQ(out.Nested.B, "seven");
  ASSERT_NE(out.Ptr, nullptr);
  EXPECT_EQ(out.Ptr->B, "eight");
  EXPECT_EQ(out.NullPtr, nullptr);
  auto* poly = dynamic_cast<Square*>(out.Poly.get());
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(poly->Side, 1.5);
  EXPECT_EQ(out.NullPoly, nullptr);
  ASSERT_EQ(out.Shapes.size(), 3u);
  EXPECT_NE(dynamic_cast<Square*>(out.Shapes[0].get()), nullptr);
  EXPECT_EQ(out.Shapes[1], nullptr);
  auto* b = dynamic_cast<Blobby*>(out.Shapes[2].get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bytes, (std::vector<std::uint8_t>{9, 8, 7}));
  // The binary form is handed the decoded buffer itself, with its owner.
  EXPECT_GE(b->view, bytes.data());
  // The view lies inside [bytes.data(), bytes.data() + size), so the binary form was handed a span
  // of the decode input and not a copy.
  EXPECT_LT(b->view, bytes.data() + bytes.size());
  EXPECT_EQ(b->owner, owner);
  EXPECT_EQ(out.notStored, 0);
}

// Records for the name-matching rules.
struct Wide {
  int Common = 0;
  std::string OnlyWide;
  template <class Ar>
  void Fields(Ar& a) {
    a("Common", Common);
    a("OnlyWide", OnlyWide);
  }
};
// Lists its fields in the opposite order to Wide, so a successful read shows that fields match by
// name, not by position.
struct Narrow {
  int Common = -1;
  std::string OnlyNarrow = "kept";
  template <class Ar>
  void Fields(Ar& a) {
    a("OnlyNarrow", OnlyNarrow);
    a("Common", Common);
  }
};
struct Disjoint {
  int Other = 0;
  template <class Ar>
  void Fields(Ar& a) {
    a("Other", Other);
  }
};
struct WrongKind {
  std::string Common;
  template <class Ar>
  void Fields(Ar& a) {
    a("Common", Common);
  }
};
struct Empty {
  template <class Ar>
  void Fields(Ar&) {}
};

// 1ll << 40 is 1099511627776, which does not fit Narrow's int Common, so reading must fail instead
// of truncating.
struct Big {
  std::int64_t Common = 1ll << 40;
  template <class Ar>
  void Fields(Ar& a) {
    a("Common", Common);
  }
};
struct Holder {
  std::shared_ptr<Shape> S;
  template <class Ar>
  void Fields(Ar& a) {
    a("S", S);
  }
};
struct PaddedHolder {
  std::string Pad;
  std::shared_ptr<Shape> S;
  template <class Ar>
  void Fields(Ar& a) {
    a("Pad", Pad);
    a("S", S);
  }
};
struct Lists {
  std::vector<int> Ints;
  std::vector<double> Floats;
  template <class Ar>
  void Fields(Ar& a) {
    a("Ints", Ints);
    a("Floats", Floats);
  }
};

TEST(CodecTest, FieldsMatchByName) {
  Wide w{5, "extra"};
  auto bytes = MustEncode(w);

  Narrow n;
  ASSERT_TRUE(DecodeInto(bytes, n).ok());
  EXPECT_EQ(n.Common, 5);            // shared field read
  EXPECT_EQ(n.OnlyNarrow, "kept");  // missing field keeps its value; OnlyWide skipped

  // Disjoint shares no name with Wide. Decoding fails rather than leaving every field at its
  // default.
  Disjoint d;
  auto s = DecodeInto(bytes, d);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("shares no field"));

  // Same name but a different kind: the message names the field and both kinds.
  WrongKind k;
  s = DecodeInto(bytes, k);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("Common: expected string, found integer"));

  // An empty stored record reads into anything; a record reads into an empty type only when empty.
  auto empty_bytes = MustEncode(Empty{});
  // Reusing d after its failed decode also shows that an empty stored record reads without
  // touching anything.
  ASSERT_TRUE(DecodeInto(empty_bytes, d).ok());
  Empty e;
  EXPECT_FALSE(DecodeInto(bytes, e).ok());
}

TEST(CodecTest, IntegersOutOfRangeFail) {
  auto bytes = MustEncode(Big{});
  Narrow n;
  auto s = DecodeInto(bytes, n);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("out of range"));
}

// Triangle was never registered and Circle has no Shape base. Both are refused at encode time with
// the same message.
TEST(CodecTest, AbstractFieldErrors) {
  // Writing a type that is not registered, or not registered for the field's type, fails.
  for (std::shared_ptr<Shape> s : {std::shared_ptr<Shape>(std::make_shared<Triangle>()),
                                   std::shared_ptr<Shape>(std::make_shared<Circle>())}) {
    Encoder e;
    auto st = e.Encode(Holder{s});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("is not registered for fields of type"));
  }
  // Reading a stored name that is unknown fails.
  flexbuffers::Builder b;
  b.Map([&] {
    b.Vector("S", [&] {
      b.String("test.Nope");
      b.Map([] {});
    });
  });
  b.Finish();
  std::vector<std::uint8_t> bytes = b.GetBuffer();
  Holder h;
  auto st = DecodeInto(bytes, h);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("\"test.Nope\" is not registered"));
  // A failure of a binary form is passed on.
  auto blob = std::make_shared<Blobby>();
  // MarshalBinary accepts 0xFF, so encoding succeeds. Only UnmarshalBinary refuses it, and the
  // decode error carries its message.
  blob->bytes = {0xFF};
  auto good = MustEncode(Holder{blob});
  st = DecodeInto(good, h);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("Blobby: bad first byte"));
}

TEST(CodecTest, BlobsInAbstractFieldsAreAligned) {
  // pad shifts the blob by the length of the string written before it, covering every remainder
  // modulo 8 three times. Lengths 1 and 200 fit one byte, 300 needs two and 70000 needs more, so
  // length prefixes of different widths are covered.
  for (std::size_t pad = 0; pad < 24; ++pad) {
    for (std::size_t len : {1u, 200u, 300u, 70000u}) {
      auto blob = std::make_shared<Blobby>();
      blob->bytes.assign(len, 3);
      auto bytes = MustEncode(PaddedHolder{std::string(pad, 'x'), blob});
      PaddedHolder out;
      ASSERT_TRUE(DecodeInto(bytes, out).ok());
      auto* b = dynamic_cast<Blobby*>(out.S.get());
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->bytes.size(), len);
      // The offset is taken from the start of the buffer, so the check holds whatever the address
      // of the vector's storage.
      EXPECT_EQ((b->view - bytes.data()) % 8, 0) << "pad " << pad << " len " << len;
    }
  }
}

// Writes the record with flexbuffers' typed-vector calls directly, showing the decoder reads
// vectors written by a writer other than Encoder.
TEST(CodecTest, ReadsTypedVectorsOfOtherWriters) {
  flexbuffers::Builder b;
  b.Map([&] {
    // data() of the temporary vector stays valid until the end of the full expression, which
    // covers the Vector call.
    b.Vector("Ints", std::vector<int>{1, -2, 3}.data(), 3);
    b.Vector("Floats", std::vector<double>{0.5, 2}.data(), 2);
  });
  b.Finish();
  std::vector<std::uint8_t> bytes = b.GetBuffer();
  Lists l;
  ASSERT_TRUE(DecodeInto(bytes, l).ok());
  EXPECT_EQ(l.Ints, (std::vector<int>{1, -2, 3}));
  EXPECT_EQ(l.Floats, (std::vector<double>{0.5, 2}));
}

// --- The checks of reading, run on values in memory ------------------------------------------

// A record whose parts must agree, with its own check.
struct Counted {
  int Count = 0;
  std::vector<int> Items;
  template <class Ar>
  void Fields(Ar& a) {
    a("Count", Count);
    a("Items", Items);
  }
  // Passes only when Count equals the number of items. The message's form is what the cases below
  // search for.
  common::Status Validate() const {
    if (Items.size() == static_cast<std::size_t>(Count)) return common::OkStatus();
    return common::Error("Counted: " + std::to_string(Count) + " items expected, " +
                         std::to_string(Items.size()) + " held");
  }
};

// The same in a type that stands in an abstract field.
class Polygon final : public Shape {
 public:
  int Sides = 3;
  double Area() const override { return Sides; }
  template <class Ar>
  void Fields(Ar& a) {
    a("Sides", Sides);
  }
  // Fewer than three sides fails. The default of 3 lets a fresh Polygon pass.
  common::Status Validate() const {
    if (Sides >= 3) return common::OkStatus();
    return common::Error("Polygon: " + std::to_string(Sides) + " sides");
  }
};

// The comma expression registers Polygon under "test.Polygon" and then yields true.
const bool kPolygonRegistered = (Register<Polygon, Shape>("test.Polygon"), true);

// A type described from outside its class, check included.
struct Range {
  int Low = 0;
  int High = 0;
};

}  // namespace

// Specializing FieldsOf describes Range's stored fields and its check without touching the type.
// The specialization has to sit in the template's own namespace, which is why the anonymous
// namespace is closed around it.
template <>
struct FieldsOf<Range> {
  template <class Ar>
  static void Fields(Ar& a, Range& r) {
    a("Low", r.Low);
    a("High", r.High);
  }
  static common::Status Validate(const Range& r) {
    if (r.Low <= r.High) return common::OkStatus();
    return common::Error("Range: low above high");
  }
};

namespace {

// Puts a checked type inside each container kind. The defaults all pass: Counted{} has a Count of
// 0 and no items, the Polygon has 3 sides, and Span is 0..0.
struct Checked {
  Counted Direct;
  std::shared_ptr<Counted> Ptr = std::make_shared<Counted>();
  std::optional<Counted> Maybe = Counted{};
  std::vector<Counted> List = {Counted{}, Counted{}};
  std::map<std::string, Counted> ByName = {{"a", Counted{}}};
  std::shared_ptr<Shape> Poly = std::make_shared<Polygon>();
  // The null element is skipped by the checks, as the "whole" case passing shows.
  std::vector<std::shared_ptr<Shape>> Shapes = {std::make_shared<Square>(), nullptr};
  Range Span;
  int Limit = 0;
  template <class Ar>
  void Fields(Ar& a) {
    a("Direct", Direct);
    a("Ptr", Ptr);
    a("Maybe", Maybe);
    a("List", List);
    a("ByName", ByName);
    a("Poly", Poly);
    a("Shapes", Shapes);
    a("Span", Span);
    a("Limit", Limit);
  }
  // Runs after the fields' checks, as in reading.
  common::Status Validate() const {
    if (Limit >= 0) return common::OkStatus();
    return common::Error("Checked: negative limit");
  }
};

// Validate gives the verdict and the message of writing the value and reading it back, wherever
// the record that fails sits.
TEST(CodecTest, ValidateMakesTheChecksOfReading) {
  struct Case {
    const char* name;
    std::function<void(Checked&)> edit;
    // The first character of the message is tested against NUL below to tell passing cases apart.
    const char* message;  // empty: passes
  };
  auto polygon = [](int sides) {
    auto p = std::make_shared<Polygon>();
    p->Sides = sides;
    return p;
  };
  const Case cases[] = {
      {"whole", [](Checked&) {}, ""},
      {"record", [](Checked& c) { c.Direct.Count = 1; },
       "Direct: Counted: 1 items expected, 0 held"},
      {"behind a pointer", [](Checked& c) { c.Ptr->Items = {1}; }, "Ptr: Counted: 0 items"},
      {"null pointer", [](Checked& c) { c.Ptr = nullptr; }, ""},
      {"optional", [](Checked& c) { c.Maybe->Count = 2; }, "Maybe: Counted: 2 items"},
      {"list element", [](Checked& c) { c.List[1].Count = 3; }, "List: Counted: 3 items"},
      {"map value", [](Checked& c) { c.ByName["b"].Count = 4; }, "ByName: Counted: 4 items"},
      {"abstract field", [&](Checked& c) { c.Poly = polygon(2); }, "Poly: Polygon: 2 sides"},
      {"list of an abstract type", [&](Checked& c) { c.Shapes.push_back(polygon(1)); },
       "Shapes: Polygon: 1 sides"},
      {"fields from outside the class", [](Checked& c) { c.Span.Low = 1; },
       "Span: Range: low above high"},
      {"own check", [](Checked& c) { c.Limit = -1; }, "Checked: negative limit"},
      {"fields before the own check",
       [](Checked& c) {
         // Both the list element and the own check fail. The expected message is the list's, so
         // the fields' checks come first.
         c.Limit = -1;
         c.List[0].Count = 5;
       },
       "List: Counted: 5 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checked v;
    c.edit(v);
    // Validate runs on the value in memory. The same value is then written and read back, and both
    // verdicts, and any messages, must agree exactly.
    const common::Status checked = Validate(v);
    auto bytes = MustEncode(v);
    Checked back;
    const common::Status read = DecodeInto(bytes, back);
    ASSERT_EQ(checked.ok(), read.ok());
    if (*c.message == '\0') {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), read.error().message());
    EXPECT_THAT(checked.error().message(), HasSubstr(c.message));
  }

  // A value handed over as its abstract type is checked by its own type.
  EXPECT_THAT(Validate<Shape>(*polygon(0)).error().message(), HasSubstr("Polygon: 0 sides"));
  EXPECT_TRUE(Validate<Shape>(*polygon(4)).ok());
  // A type that writing would refuse is refused.
  Holder unregistered{std::make_shared<Triangle>()};
  // Validate refuses an unregistered type in an abstract field with the same message that Encode
  // gives.
  const common::Status s = Validate(unregistered);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("is not registered for fields of type"));
}

}  // namespace
}  // namespace mirel::nn::codec
