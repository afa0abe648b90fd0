#include "draventa/pkg/converter/pytorch/pickle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "draventa/pkg/converter/pytorch/test_util.h"

namespace draventa::converter::pytorch {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
using testing::Fixture;
using testing::ReadFile;
using testing::SharedRebuilds;

common::Result<Value*> Decode(const std::string& bytes, Document& doc,
                              const DecodeOptions& options = {}) {
  Stream in = Stream::OverMemory(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return DecodePickle(in, doc, options);
}

const Value* Lookup(const Value& dict, const std::string& key) {
  for (const auto& [k, v] : dict.entries()) {
    if (k->is(Value::Kind::kString) && k->text() == key) return v;
  }
  return nullptr;
}

// The same plain values pickled at protocols 0, 2, 3, 4 and 5 decode alike.
class ProtocolTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProtocolTest, DecodesPlainValues) {
  std::string bytes = ReadFile(Fixture(GetParam()));
  ASSERT_FALSE(bytes.empty());
  Document doc;
  auto root = Decode(bytes, doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  const Value& top = **root;
  ASSERT_TRUE(top.is(Value::Kind::kDict));
  ASSERT_EQ(top.entries().size(), 3u);

  const Value* a = Lookup(top, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->is(Value::Kind::kList));
  const auto& items = a->items();
  bool p0 = std::string(GetParam()) == "values_p0.pkl";
  ASSERT_EQ(items.size(), p0 ? 11u : 13u);
  EXPECT_EQ(items[0]->integer(), 1);
  EXPECT_EQ(items[1]->integer(), -2);
  EXPECT_EQ(items[2]->real(), 3.5);
  EXPECT_TRUE(items[3]->boolean());
  EXPECT_FALSE(items[4]->boolean());
  EXPECT_TRUE(items[5]->is(Value::Kind::kNone));
  EXPECT_EQ(items[6]->text(), "\xc3\xa9\xe2\x82\xac");
  ASSERT_TRUE(items[7]->is(Value::Kind::kTuple));
  ASSERT_EQ(items[7]->items().size(), 2u);
  EXPECT_EQ(items[7]->items()[1]->integer(), 2);
  size_t i = 8;
  if (!p0) {
    ASSERT_TRUE(items[i]->is(Value::Kind::kBigInt));  // 2**70
    EXPECT_EQ(items[i]->text(), std::string("\0\0\0\0\0\0\0\0\x40", 9));
    ++i;
  }
  EXPECT_EQ(items[i++]->integer(), -129);
  EXPECT_EQ(items[i++]->integer(), 65536);
  EXPECT_EQ(items[i++]->integer(), int64_t{1} << 40);
  if (!p0) {
    EXPECT_EQ(items[i++]->integer(), INT64_MIN);
  }

  const Value* b = Lookup(top, "b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->is(Value::Kind::kOrderedDict));
  ASSERT_EQ(b->entries().size(), 1u);
  EXPECT_EQ(b->entries()[0].second->real(), 1.25);
  const Value* c = Lookup(top, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is(Value::Kind::kTuple));
  EXPECT_TRUE(c->items().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolTest,
                         ::testing::Values("values_p0.pkl", "values_p2.pkl", "values_p3.pkl",
                                           "values_p4.pkl", "values_p5.pkl"));

TEST(PickleTest, BytesAndSets) {
  Document doc;
  auto root = Decode(ReadFile(Fixture("bytes_set_p4.pkl")), doc);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(Lookup(**root, "b")->text(), "xy");
  EXPECT_TRUE(Lookup(**root, "b")->is(Value::Kind::kBytes));
  EXPECT_TRUE(Lookup(**root, "s")->is(Value::Kind::kSet));
  EXPECT_EQ(Lookup(**root, "f")->items().size(), 1u);
}

// No global outside the accepted few is ever resolved, whichever opcode names it.
TEST(PickleTest, RejectsForeignGlobals) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"\x80\x02" "cos\nsystem\nX\x02\0\0\0ls\x85R.", "global os.system is not allowed"},
      {"\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93.", "global builtins.eval is not allowed"},
      {"(S'ls'\nisubprocess\nPopen\n.", "global subprocess.Popen is not allowed"},
      {"\x80\x02" "ctorch\nFloatTensor\n.", "global torch.FloatTensor is not allowed"},
      {"\x80\x02" "ctorch._utils\n_rebuild_qtensor\n.", "global torch._utils._rebuild_qtensor"},
      {"\x80\x02" "c__builtin__\nset\n]\x85R.", "global __builtin__.set is not allowed"},
  };
  for (const auto& c : cases) {
    Document doc;
    auto r = Decode(c.bytes, doc);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

TEST(PickleTest, MalformedStreamsGiveErrors) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of data"},
      {"\x80\x06N.", "unsupported protocol 6"},
      {"t.", "MARK missing"},
      {"Na.", "stack underflow"},
      {"]Na", "unexpected end of data"},
      {"h\x05.", "memo entry 5 missing"},
      {"}(]Nu.", "unhashable dictionary key of type list"},
      {"N)R.", "cannot call an object of type None"},
      {"\x80\x02" "ccollections\nOrderedDict\nNb.", "cannot set the state of a global"},
      {"]Nb.", "cannot set the state of a list"},
      {"\xff", "unknown opcode 0xff at byte 0"},
      {std::string("\x8d\0\0\0\0\0\0\0\x40", 9), "unexpected end of data"},  // 2^62-byte text
      {"X\xff\xff\xff\x7f" "abc", "unexpected end of data"},
      {"I12x\n.", "not a 64-bit decimal"},
      {"\x82\x01.", "extension codes are not supported"},
      {"N\x97.", "out-of-band buffers"},
      {"(NQ.", "unexpected persistent id"},
      {".", "empty stack at STOP"},
  };
  for (const auto& c : cases) {
    Document doc;
    auto r = Decode(c.bytes, doc);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

// Every prefix of a valid pickle is an error, never a read past the data.
TEST(PickleTest, EveryTruncationIsAnError) {
  std::string bytes = ReadFile(Fixture("values_p2.pkl"));
  for (size_t n = 0; n < bytes.size(); ++n) {
    Document doc;
    EXPECT_FALSE(Decode(bytes.substr(0, n), doc).ok()) << n;
  }
}

TEST(PickleTest, SharedAndCyclicValues) {
  // l = []; l.append(l); [l, l]
  Document doc;
  auto r = Decode("\x80\x02](]q\x00h\x00" "ah\x00" "e."s, doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Value& outer = **r;
  ASSERT_EQ(outer.items().size(), 2u);
  const Value* inner = outer.items()[0];
  EXPECT_EQ(outer.items()[1], inner);
  ASSERT_EQ(inner->items().size(), 1u);
  EXPECT_EQ(inner->items()[0], inner);
}

TEST(PickleTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Document doc;
  auto r = Decode("}(X\x01\0\0\0aK\x01X\x01\0\0\0bK\x02X\x01\0\0\0aK\x03u."s, doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& e = (*r)->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first->text(), "a");
  EXPECT_EQ(e[0].second->integer(), 3);
  EXPECT_EQ(e[1].second->integer(), 2);
}

TEST(PickleTest, TupleKeysCompareByValueWithoutExpandingSharedParts) {
  // A key of 48 levels of tuples, each holding the level below twice: 2^48 leaves if expanded.
  {
    Document doc;
    auto r = Decode(ReadFile(Fixture("shared_tuple_key.pkl")), doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->entries().size(), 1u);
  }
  // Equal tuples built apart are one key ((1, 2) and (1.0, 2)); (1, 3) and ((1, 2),) are others.
  {
    Document doc;
    const std::string one_point_oh = "G\x3f\xf0\0\0\0\0\0\0"s;
    auto r = Decode("\x80\x02}K\x01K\x02\x86K\x0as" + one_point_oh +
                        "K\x02\x86K\x0bsK\x01K\x03\x86K\x0csK\x01K\x02\x86\x85K\x0ds."s,
                    doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& e = (*r)->entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].second->integer(), 11);
    EXPECT_EQ(e[1].second->integer(), 12);
    EXPECT_EQ(e[2].second->integer(), 13);
  }
  // Nesting beyond 64 levels is refused, however the levels are shared.
  {
    Document doc;
    auto r = Decode("\x80\x02})" + std::string(100, '\x85') + "Ns."s, doc);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("nested too deeply"));
  }
}

TEST(PickleTest, DeepNestingAndObjectLimit) {
  // 200,000 nested lists: decoding and tearing down use no recursion.
  const size_t depth = 200000;
  std::string deep = std::string(depth, ']') + std::string(depth - 1, 'a') + ".";
  {
    Document doc;
    auto r = Decode(deep, doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // New objects, copies of one object and marks are all bounded.
  DecodeOptions options;
  options.max_values = 1000;
  const std::pair<std::string, const char*> floods[] = {
      {deep, "too many objects"},
      {"N" + std::string(5000, '2') + ".", "too many objects"},
      {std::string(5000, '(') + ".", "too many marks"},
  };
  for (const auto& [bytes, message] : floods) {
    Document doc;
    auto r = Decode(bytes, doc, options);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_THAT(r.error().message(), HasSubstr(message));
  }
}

// torch.Size of a shared tuple is that tuple: calls that rebuild a size from one tuple share it
// instead of copying all its items each time.
TEST(PickleTest, SizesRebuiltFromASharedTupleShareIt) {
  Document doc;
  auto r = Decode(SharedRebuilds("torch\nSize", 1000, 100), doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& results = (*r)->items();
  ASSERT_EQ(results.size(), 101u);
  for (const Value* size : results) {
    ASSERT_TRUE(size->is(Value::Kind::kTuple));
    EXPECT_EQ(size->items().data(), results[0]->items().data());
  }
}

// Copies from a shared structure (a size from a list, an OrderedDict from a list of pairs) are
// paid for on every call, so that a small pickle cannot make them fill the memory; a tensor has
// at most 64 sizes and strides.
TEST(PickleTest, CopiesOfSharedStructuresArePaidFromTheBudget) {
  const std::string tensor_dims =
      "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n"
      "((X\x07\0\0\0storage" "ctorch\nFloatStorage\n" "X\x01\0\0\0" "0X\x03\0\0\0cpuK\x06tQK\x00"
      "(K\x01"s + std::string(64, '2') + "t2tR."s;
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {SharedRebuilds("torch\nSize", 1000, 100, true), "needs more than its budget of 500000 bytes"},
      {SharedRebuilds("collections\nOrderedDict", 1000, 100, true, "NN\x86"),
       "needs more than its budget of 500000 bytes"},
      {tensor_dims, "tensor size has 65 dimensions, more than 64"},
  };
  for (const auto& c : cases) {
    Document doc;
    Budget budget(500000);
    DecodeOptions options;
    options.budget = &budget;
    options.persistent_load = [](Document& d, const Value&) -> common::Result<Value*> {
      return d.NewStorageValue(d.NewStorage("0", DType::kFloat32, 6));
    };
    auto r = Decode(c.bytes, doc, options);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), "pickle: " + c.message);
    EXPECT_LE(budget.used(), budget.limit());
    EXPECT_LE(doc.built_bytes(), budget.limit() + 1024);  // a copy is refused before it is made
  }
  // Within the budget, each copy counts: 100 sizes copied from a list of 1,000 items.
  Document doc;
  Budget budget(10 << 20);
  DecodeOptions options;
  options.budget = &budget;
  ASSERT_TRUE(Decode(SharedRebuilds("torch\nSize", 1000, 100, true), doc, options).ok());
  EXPECT_GE(budget.used(), 100u * 1000 * sizeof(Value*));
  EXPECT_GE(budget.used(), doc.built_bytes());
}

TEST(PickleTest, PersistentIdsAndTensors) {
  // _rebuild_tensor_v2(persistent(('storage', torch.FloatStorage, '0', 'cpu', 6)), 1, (2, 2),
  //                    (1, 2), True, OrderedDict())
  auto pickle = [](const std::string& offset) {
    return "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n"
           "((X\x07\0\0\0storage" "ctorch\nFloatStorage\n" "X\x01\0\0\0" "0X\x03\0\0\0cpuK\x06tQ"s +
           offset + "K\x02K\x02\x86K\x01K\x02\x86\x88" "ccollections\nOrderedDict\n)Rtr\x00\x00\x00\x00R."s;
  };
  std::string bytes = pickle("K\x01");
  Document doc;
  DecodeOptions options;
  int calls = 0;
  options.persistent_load = [&](Document& d, const Value& pid) -> common::Result<Value*> {
    ++calls;
    EXPECT_EQ(pid.items().size(), 5u);
    EXPECT_EQ(pid.items()[1]->global().dtype, DType::kFloat32);
    return d.NewStorageValue(d.NewStorage(pid.items()[2]->text(), DType::kFloat32, 6));
  };
  auto r = Decode(bytes, doc, options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE((*r)->is(Value::Kind::kTensor));
  const Tensor& t = (*r)->tensor();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.storage->key(), "0");
  EXPECT_EQ(t.offset, 1);
  EXPECT_EQ(t.sizes, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(t.strides, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(t.requires_grad);

  // A wrong argument kind is an error, not a tensor.
  std::string bad = pickle("N");
  Document doc2;
  auto r2 = Decode(bad, doc2, options);
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), HasSubstr("storage offset must be an int"));
}

// A storage-backed tensor checked against the bytes really present.
TEST(PickleTest, TensorBounds) {
  Document doc;
  Storage* s = doc.NewStorage("k", DType::kFloat32, 6);
  auto bytes = std::make_shared<std::byte[]>(24);
  s->SetBytes(bytes, 24);
  struct Case {
    int64_t offset;
    std::vector<int64_t> sizes, strides;
    const char* error;  // nullptr: in bounds
  };
  const int64_t big = int64_t{1} << 62;
  const Case cases[] = {
      {0, {2, 3}, {3, 1}, nullptr},
      {0, {2, 3}, {1, 2}, nullptr},
      {5, {1}, {1}, nullptr},
      {9, {0, 3}, {3, 1}, nullptr},  // empty: addresses nothing
      {0, {}, {}, nullptr},
      {1, {2, 3}, {3, 1}, "needs 7 elements, storage has 6"},
      {6, {1}, {1}, "needs 7 elements"},
      {0, {2, 3}, {3}, "2 sizes but 1 strides"},
      {0, {3}, {-1}, "negative size or stride"},
      {-1, {1}, {1}, "negative offset"},
      {0, {big, 4}, {4, 1}, "beyond any storage"},
      {0, {2, 2}, {big, 1}, "needs 4611686018427387906 elements"},
      {0, {2, 2}, {INT64_MAX, 1}, "beyond any storage"},
  };
  for (const auto& c : cases) {
    Tensor t{s, c.offset, c.sizes, c.strides, false};
    common::Status st = CheckTensorBounds(t);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace draventa::converter::pytorch
