#include "draventa/pkg/converter/pytorch/params_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "draventa/pkg/converter/pytorch/test_util.h"

namespace draventa::converter::pytorch {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Fixture;
using testing::ReadFile;

template <typename T>
std::vector<T> Vec(const Values<T>& v) {
  return v.ToVector();
}

template <typename T>
common::Status NoOp(ParamsProvider<T>&) {
  return common::OkStatus();
}

template <typename T>
class ProviderTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ProviderTest, Widths);

// Every 32-bit tensor of each layout arrives in row-major order, whatever its strides, offset or
// shared storage; tensors of other element types are absent.
TYPED_TEST(ProviderTest, LoadsFloatTensorsOfEachLayout) {
  using T = TypeParam;
  auto expected = nlohmann::json::parse(ReadFile(Fixture("expected.json")));
  for (const char* file : {"zip.bin", "legacy.bin", "tar.bin"}) {
    SCOPED_TRACE(file);
    auto p = NewParamsProvider<T>();
    p.WithPreProcessing(NoOp<T>);
    common::Status s = p.Load(Fixture(file));
    ASSERT_TRUE(s.ok()) << s.error().message();
    size_t floats = 0;
    for (const auto& [name, want] : expected.items()) {
      SCOPED_TRACE(name);
      if (want["dtype"] != "float32") {
        EXPECT_FALSE(p.Contains(name));
        continue;
      }
      ++floats;
      ASSERT_TRUE(p.Contains(name));
      std::vector<T> values;
      for (double v : want["values"]) values.push_back(static_cast<T>(v));
      EXPECT_EQ(Vec(p.Get(name)), values);
    }
    EXPECT_EQ(p.size(), floats);
  }
}

TYPED_TEST(ProviderTest, NameMappingAndPreProcessing) {
  using T = TypeParam;
  auto p = NewParamsProvider<T>();
  p.Set("kept", Values<T>(std::vector<T>{9}));
  bool ran = false;
  p.WithNameMapping([](std::string_view name) {
     // Two checkpoint names onto one: the one taken last wins.
     return name.substr(0, 6) == "layer." ? std::string("layer") : "m." + std::string(name);
   }).WithPreProcessing([&ran](ParamsProvider<T>& self) {
    ran = true;
    EXPECT_TRUE(self.Contains("layer"));
    return common::OkStatus();
  });
  ASSERT_TRUE(p.Load(Fixture("zip.bin")).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(p.Get("layer").size(), 3u);  // layer.bias came after layer.weight
  EXPECT_FALSE(p.Contains("layer.weight"));
  EXPECT_TRUE(p.Contains("m.tied.a"));
  EXPECT_THAT(Vec(p.Get("kept")), ElementsAre(T(9)));
}

TEST(ProviderTest, TopObjectsThatAreNotStateDictionaries) {
  // A list: nothing taken, no error, and the pre-processing step still runs.
  bool ran = false;
  auto p = NewParamsProvider<float>();
  p.WithPreProcessing([&ran](ParamsProvider<float>&) {
    ran = true;
    return common::OkStatus();
  });
  ASSERT_TRUE(p.Load(Fixture("list_top.bin")).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(p.size(), 0u);

  // A plain dictionary in another archive folder.
  ASSERT_TRUE(p.Load(Fixture("plain_dict.bin")).ok());
  EXPECT_THAT(Vec(p.Get("b")), ElementsAre(1.0f, 2.0f));
  EXPECT_THAT(Vec(p.Get("a")), ElementsAre(3.0f, 4.0f));
}

TEST(ProviderTest, FailuresLeaveTheTableAsItWas) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"three_sizes.bin", "tensor \"cube\" has 3 sizes; only 1 or 2 are supported"},
      {"scalar.bin", "tensor \"scalar\" has 0 sizes"},
      {"nested.bin", "checkpoint entry \"model\" is a dict, not a tensor"},
      {"bad_magic.bin", "invalid magic number"},
  };
  for (const auto& c : cases) {
    auto p = NewParamsProvider<double>();
    p.Set("kept", Values<double>(std::vector<double>{1, 2}));
    bool ran = false;
    p.WithPreProcessing([&ran](ParamsProvider<double>&) {
      ran = true;
      return common::OkStatus();
    });
    common::Status s = p.Load(Fixture(c.file));
    ASSERT_FALSE(s.ok()) << c.file;
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(p.Get("kept").size(), 2u);
  }

  // The pre-processing step's error is Load's.
  auto p = NewParamsProvider<float>();
  p.WithPreProcessing([](ParamsProvider<float>&) { return common::Status(common::Error("hook")); });
  common::Status s = p.Load(Fixture("zip.bin"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "hook");
}

// One tensor of a RepeatingCheckpoint: its size, stride and storage offset; `part` puts it on a
// storage of its own that is the whole shared storage (the old layouts' storage views).
struct Window {
  std::int64_t size;
  std::int64_t stride;
  std::int64_t offset = 0;
  bool part = false;
};

// A legacy checkpoint of 32-bit tensors "t<i>" that all view one storage of `stored` values.
std::string RepeatingCheckpoint(std::int64_t stored, const std::vector<Window>& views) {
  const auto Int = [](std::string& out, std::int64_t v) {  // LONG1, any size
    out += "\x8a\x08";
    for (int i = 0; i < 8; ++i)
      out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  };
  const auto Text = [](std::string& out, const std::string& t) {
    out += "\x8c";  // SHORT_BINUNICODE
    out += static_cast<char>(t.size());
    out += t;
  };
  const std::string proto = "\x80\x02";
  std::string out = proto + "\x8a\x0a";
  for (unsigned char b : {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19}) {
    out += static_cast<char>(b);
  }
  out += "." + proto;
  Int(out, 1001);  // the protocol version
  out += "." + proto + "}." + proto;
  out += "}(";  // a plain dictionary
  for (std::size_t i = 0; i < views.size(); ++i) {
    Text(out, "t" + std::to_string(i));
    out += "ctorch._utils\n_rebuild_tensor_v2\n((";
    Text(out, "storage");
    out += "ctorch\nFloatStorage\n";
    Text(out, "0");
    Text(out, "cpu");
    Int(out, stored);
    if (views[i].part) {
      Text(out, "v" + std::to_string(i));
      Int(out, 0);
      Int(out, stored);
      out += "\x87";  // (view key, offset, count)
    } else {
      out += "N";
    }
    out += "tQ";
    Int(out, views[i].offset);
    Int(out, views[i].size);
    out += "\x85";
    Int(out, views[i].stride);
    out +=
        "\x85\x89"  // a tuple of the stride, requires_grad False
        "ccollections\nOrderedDict\n)RtR";
  }
  out += "u." + proto + "](";
  Text(out, "0");
  out += "e.";
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((static_cast<std::uint64_t>(stored) >> (8 * i)) & 0xff);
  out += std::string(static_cast<std::size_t>(stored) * sizeof(float), '\0');
  return out;
}

// Tensors may repeat their storage's values (a stride of 0, or many entries over one storage), but
// not so much that a small file would make the copies exhaust the memory: up to eight times the
// stored values load.
TEST(ProviderTest, TensorsThatRepeatTheirStorageTooMuchAreRefused) {
  const std::string path = ::testing::TempDir() + "repeating_checkpoint.bin";
  struct Case {
    const char* name;
    std::vector<Window> views;
    std::uint64_t values;  // 0: loads
  };
  const std::vector<Window> whole(8, {4, 1});
  std::vector<Window> nine = whole;
  nine.push_back({4, 1});
  // Storages that are parts of one storage count it once: nine such parts are nine entries over
  // one storage, and so are two parts each repeated eight times.
  std::vector<Window> nine_parts = nine;
  for (Window& w : nine_parts) w.part = true;
  const Case cases[] = {
      {"eight entries over one storage", whole, 0},
      {"a stride of 0 over eight times the storage", {{32, 0}}, 0},
      {"nine entries over one storage", nine, 36},
      {"a stride of 0 over a terabyte", {{std::int64_t{1} << 40, 0}}, std::uint64_t{1} << 40},
      {"eight parts of one storage", std::vector<Window>(8, {4, 1, 0, true}), 0},
      {"nine parts of one storage", nine_parts, 36},
      {"two parts, each repeated eight times", {{32, 0, 0, true}, {32, 0, 0, true}}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, RepeatingCheckpoint(4, c.views));
    auto p = NewParamsProvider<double>();
    const common::Status s = p.WithPreProcessing(NoOp<double>).Load(path);
    if (c.values == 0) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(p.size(), c.views.size());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "pytorch: checkpoint \"" + path + "\": its tensors hold " +
                                       std::to_string(c.values) +
                                       " values, more than 8 times the 4 values of their storages");
    EXPECT_EQ(p.size(), 0u);
  }
  std::remove(path.c_str());
}

// What the provider copies out of the tensors is paid from the checkpoint's reading budget before
// any copy is made: eight entries at different offsets of one storage of 2^21 values are 128 MiB
// of 64-bit copies, past 4 times the file (8 MiB) plus 64 MiB, while as 32-bit lists they share
// the storage and cost nothing. Entries of one window (tied weights) share one list.
TEST(ProviderTest, CopiesArePaidFromTheReadingBudget) {
  const std::string path = ::testing::TempDir() + "copies_checkpoint.bin";
  const std::int64_t stored = std::int64_t{1} << 21;
  std::vector<Window> eight;
  for (std::int64_t i = 0; i < 8; ++i) eight.push_back({stored - 8, 1, i});
  const std::string data = RepeatingCheckpoint(stored, eight);
  testing::WriteFile(path, data);
  {
    auto p = NewParamsProvider<double>();
    const common::Status s = p.WithPreProcessing(NoOp<double>).Load(path);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(ErrOverBudget()));
    EXPECT_EQ(s.error().message(),
              "pytorch: checkpoint \"" + path + "\": needs more than " +
                  std::to_string(4 * data.size() + (64 << 20)) +
                  " bytes to read, past its budget of 4 times its size plus 64 MiB");
    EXPECT_EQ(p.size(), 0u);
  }
  {
    auto p = NewParamsProvider<float>();
    const common::Status s = p.WithPreProcessing(NoOp<float>).Load(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(p.size(), 8u);
    EXPECT_EQ(p.Get("t7").data(), p.Get("t0").data() + 7);
  }
  testing::WriteFile(path, RepeatingCheckpoint(4, {{4, 1}, {4, 1}, {2, 2}, {4, 1, 0, true}}));
  auto p = NewParamsProvider<double>();
  const common::Status s = p.WithPreProcessing(NoOp<double>).Load(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(p.Get("t1").data(), p.Get("t0").data());
  EXPECT_EQ(p.Get("t3").data(), p.Get("t0").data());  // a part that is the whole storage
  EXPECT_NE(p.Get("t2").data(), p.Get("t0").data());
  std::remove(path.c_str());
}

TEST(ProviderTest, TableOperations) {
  ParamsProvider<float> p;
  p.Set("a", Values<float>(std::vector<float>{1, 2}));
  p.Set("b", Values<float>(std::vector<float>{3}));
  p.Set("a", Values<float>(std::vector<float>{4}));
  EXPECT_THAT(Vec(p.Get("a")), ElementsAre(4.0f));
  EXPECT_TRUE(p.Get("zzz").empty());

  EXPECT_TRUE(p.Pop("zzz").empty());
  EXPECT_EQ(p.size(), 2u);
  EXPECT_THAT(Vec(p.Pop("b")), ElementsAre(3.0f));
  EXPECT_FALSE(p.Contains("b"));
  p.Delete("a");
  EXPECT_EQ(p.size(), 0u);

  p.Set("x", Values<float>(std::vector<float>{1}));
  p.Set("y", Values<float>(std::vector<float>{2}));
  std::set<std::string> seen;
  common::Status s = p.Iterate([&seen](const std::string& name, const Values<float>&) {
    seen.insert(name);
    return common::OkStatus();
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(seen, (std::set<std::string>{"x", "y"}));
  int calls = 0;
  s = p.Iterate([&calls](const std::string&, const Values<float>&) {
    ++calls;
    return common::Status(common::Error("stop"));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stop");
  EXPECT_EQ(calls, 1);
}

// Layouts of a 2 x 3 (or 1 x 5 and 5 x 1) tensor over the storage 0, 1, 2, ...
TEST(ProviderTest, TensorValuesFollowStrides) {
  Document doc;
  Storage* s = doc.NewStorage("0", DType::kFloat32, 12);
  auto bytes = std::make_shared<std::byte[]>(48);
  for (int i = 0; i < 12; ++i) {
    float v = static_cast<float>(i);
    std::memcpy(bytes.get() + 4 * i, &v, 4);
  }
  s->SetBytes(bytes, 48);
  struct Case {
    int64_t offset;
    std::vector<int64_t> sizes, strides;
    std::vector<float> want;
  };
  const Case cases[] = {
      {0, {2, 3}, {3, 1}, {0, 1, 2, 3, 4, 5}},    // row-major, copied as stored
      {0, {2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5}},    // column-major
      {1, {2, 3}, {1, 2}, {1, 3, 5, 2, 4, 6}},    // column-major from an offset
      {0, {2, 3}, {6, 2}, {0, 2, 4, 6, 8, 10}},   // every second column of a 2 x 6
      {0, {1, 5}, {1, 1}, {0, 1, 2, 3, 4}},       // size-1 rows: the row stride is unused
      {0, {1, 5}, {99, 1}, {0, 1, 2, 3, 4}},
      {0, {5, 1}, {1, 1}, {0, 1, 2, 3, 4}},
      {0, {5, 1}, {1, 7}, {0, 1, 2, 3, 4}},
      {2, {4}, {1}, {2, 3, 4, 5}},
      {0, {4}, {3}, {0, 3, 6, 9}},
      {0, {0, 3}, {3, 1}, {}},
  };
  for (const auto& c : cases) {
    Tensor t{s, c.offset, c.sizes, c.strides, false};
    ASSERT_TRUE(CheckTensorBounds(t).ok());
    auto v = TensorValues<float>("t", t);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_THAT(Vec(*v), ElementsAreArray(c.want));
    auto w = TensorValues<double>("t", t);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->size(), c.want.size());
  }
}

TEST(ValuesTest, SubRangesShareMemory) {
  Values<double> v(std::vector<double>{0, 1, 2, 3, 4, 5});
  Values<double> part = v.Sub(2, 3);
  EXPECT_EQ(part.data(), v.data() + 2);
  EXPECT_THAT(part.ToVector(), ElementsAre(2, 3, 4));
  Values<double> tail = part.Sub(3, 0);
  EXPECT_TRUE(tail.empty());
  v = Values<double>();
  EXPECT_EQ(part[0], 2);  // the part keeps the memory alive
  EXPECT_EXIT(part.Sub(1, 3), ::testing::ExitedWithCode(2),
              "panic: pytorch: range \\[1:4\\] out of a list of 3 values");
}

}  // namespace
}  // namespace draventa::converter::pytorch
