#include "draventa/pkg/models/configjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "draventa/pkg/models/models.h"
#include "testing/temp_folder.h"

namespace draventa::models {
namespace {

// The message of storing `json` as the field "k" of type T, or "(stored)".
template <class T>
std::string GetError(const char* json) {
  T out{};
  const common::Status s = Get(ConfigJson::parse(json), "k", out);
  return s.ok() ? "(stored)" : s.error().message();
}

// Each kind of value against each type of field: the message names the place of the value, the
// value, and what the field takes.
TEST(ConfigJsonTest, KindErrorsNameThePlaceAndWhatTheFieldTakes) {
  using IntLists = std::vector<std::vector<int>>;
  using ListMap = std::map<std::string, std::vector<int>>;
  using Labels = std::map<int, std::string>;
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {GetError<bool>("1"), R"("k" is 1 where true or false is expected)"},
      {GetError<bool>(R"("true")"), R"("k" is a string where true or false is expected)"},
      {GetError<std::string>("true"), R"("k" is true where a string is expected)"},
      {GetError<std::string>("null"), R"("k" is null where a string is expected)"},
      {GetError<double>(R"("1e-12")"), R"("k" is a string where a number is expected)"},
      {GetError<int>("[8]"), R"("k" is an array where a whole number is expected)"},
      {GetError<int>(R"({"a": 1})"), R"("k" is an object where a whole number is expected)"},
      {GetError<int>("8.5"), R"("k" is 8.5 where a whole number is expected)"},
      {GetError<int>("8.0"), R"("k" is 8.0 where a whole number is expected)"},
      {GetError<int>("1e30"), R"("k" is 1e+30 where a whole number is expected)"},
      {GetError<int>("2147483648"),
       R"("k" is 2147483648 where a whole number within 32 bits is expected)"},
      {GetError<int>("-2147483649"),
       R"("k" is -2147483649 where a whole number within 32 bits is expected)"},
      {GetError<std::int64_t>("9223372036854775808"),
       R"("k" is 9223372036854775808 where a whole number within 64 bits is expected)"},
      {GetError<std::int64_t>("false"), R"("k" is false where a whole number is expected)"},
      {GetError<std::vector<int>>("{}"), R"("k" is an object where an array is expected)"},
      {GetError<std::vector<int>>(R"([1, "2"])"),
       R"("k"[1] is a string where a whole number is expected)"},
      {GetError<IntLists>(R"([[1], [2, 3.5]])"),
       R"("k"[1][1] is 3.5 where a whole number is expected)"},
      {GetError<std::map<std::string, int>>("[]"),
       R"("k" is an array where an object is expected)"},
      {GetError<std::map<std::string, int>>(R"({"a": false})"),
       R"("k" entry "a" is false where a whole number is expected)"},
      {GetError<ListMap>(R"({"a": [1, {}]})"),
       R"("k" entry "a"[1] is an object where a whole number is expected)"},
      {GetError<Labels>(R"("x")"), R"("k" is a string where an object is expected)"},
      {GetError<Labels>(R"({"x": "a"})"), R"("k" key "x" is not a whole number)"},
      {GetError<Labels>(R"({"1x": "a"})"), R"("k" key "1x" is not a whole number)"},
      {GetError<Labels>(R"({"4294967296": "a"})"),
       R"("k" key "4294967296" is not a whole number within 32 bits)"},
      {GetError<Labels>(R"({"1": 2})"), R"("k" entry "1" is 2 where a string is expected)"},
      // Values that fit are stored.
      {GetError<int>("-2147483648"), "(stored)"},
      {GetError<std::int64_t>("9223372036854775807"), "(stored)"},
      {GetError<Labels>(R"({"-1": "a", "7": null})"), "(stored)"},
      {GetError<IntLists>("[[1], null, []]"), "(stored)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ConfigJsonTest, ObjectOfTheWrongKind) {
  bool flag = false;
  const std::vector<ConfigField> fields = {FieldOf("flag", flag)};
  struct Case {
    const char* json;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"[1, 2]", "", "the file holds an array where an object is expected"},
      {"3", "", "the file holds 3 where an object is expected"},
      {R"("text")", "", "the file holds a string where an object is expected"},
      {"true", "Draventa", R"("Draventa" is true where an object is expected)"},
      {R"({"flag": 1})", "", R"("flag" is 1 where true or false is expected)"},
  };
  for (const Case& c : cases) {
    const common::Status s = DecodeObject(ConfigJson::parse(c.json), c.key, fields);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(DecodeObject(ConfigJson::parse("null"), "", fields).ok());
  ASSERT_TRUE(DecodeObject(ConfigJson::parse(R"({"FLAG": true})"), "", fields).ok());
  EXPECT_TRUE(flag);
}

// The tree that the JSON library builds itself (its parse of the first value of a stream), or the
// message of its error without the library's tag: what ParseConfigJSON gave before it built the
// tree from parse events.
std::string LibraryTree(const std::string& text) {
  ConfigJson j;
  try {
    std::istringstream in(text);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    return "error: " + what.substr(what.find("] ") + 2);
  }
  return j.dump();
}

std::string OurTree(const std::string& text) {
  auto j = ParseConfigJSON(text);
  return j.ok() ? j->dump() : "error: " + j.error().message();
}

// The tree built from parse events is the library's own, key order, repeated keys and errors
// included.
TEST(ConfigJsonTest, TreeIsTheLibrarysOwn) {
  const char* texts[] = {
      R"({"b": 1, "a": [true, null, {"y": 1.5, "x": "s"}], "c": {}, "d": []})",
      // A repeated key stays where it first came, with the value it last had, at every level.
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1, "x": [2]}, "b": 0, "a": {"y": {"z": 1, "z": 2, "w": 3}}, "a": null})",
      R"([{"k": 1, "K": 2, "k": 3}, {"": 0, "": 1}])",
      R"({"a": [1, {"b": 2, "b": {"c": 3}}], "a": 7, "e": -1, "e": 18446744073709551615})",
      // Only the first value is read.
      "{\"a\": 1} {\"a\": 2} [",
      "  17  ",
      R"("text")",
      "null",
      // Errors.
      "",
      "{",
      R"({"a": 1,})",
      R"({"a" 1})",
      "[1, 2",
      "1e400",
      "\"\xff\"",
      "tru",
  };
  for (const char* text : texts) EXPECT_EQ(OurTree(text), LibraryTree(text)) << text;
}

// Nesting up to 512 levels is kept; the 513th level is refused, unless a syntax error comes first.
TEST(ConfigJsonTest, NestingLimit) {
  const auto nested = [](std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string too_deep = "the file nests arrays and objects deeper than 512 levels";
  auto deepest = ParseConfigJSON(nested(511, "{}"));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(ParseConfigJSON(nested(512, "{}")).error().message(), too_deep);
  EXPECT_EQ(ParseConfigJSON("[" + nested(512, "1") + ", x]").error().message(), too_deep);
  EXPECT_EQ(OurTree("[x, " + nested(600, "1") + "]"), LibraryTree("[x, " + nested(600, "1") + "]"));
}

// A member of a nested object is named with the object's key.
TEST(ConfigJsonTest, NestedPlacesNameTheirParent) {
  bool training = false;
  std::string name;
  const std::vector<ConfigField> fields = {
      {"Draventa",
       [&](const ConfigJson& v) {
         return DecodeObject(v, "Draventa", {FieldOf("training", training), FieldOf("name", name)});
       }},
  };
  const auto decode = [&](const char* json) {
    const common::Status s = DecodeObject(ConfigJson::parse(json), "", fields);
    return s.ok() ? "(stored)" : s.error().message();
  };
  EXPECT_EQ(decode(R"({"Draventa": {"training": 3}})"),
            R"("Draventa" entry "training" is 3 where true or false is expected)");
  EXPECT_EQ(decode(R"({"draventa": {"NAME": ["x"]}})"),
            R"("Draventa" entry "name" is an array where a string is expected)");
  EXPECT_EQ(decode(R"({"Draventa": [1]})"),
            R"("Draventa" is an array where an object is expected)");
  EXPECT_EQ(decode(R"({"Draventa": {"training": true, "name": "n"}})"), "(stored)");
  EXPECT_TRUE(training);
  EXPECT_EQ(name, "n");
}

// An object of a million keys (11 MB, within the size bound of a configuration file) is built and
// walked without looking up a key among the others: the JSON library's own tree searched the
// keys before it on every insert, about 5 * 10^11 comparisons here, which took 14.5 s for 150,000
// keys and would take over ten minutes for these.
TEST(ConfigJsonTest, ObjectOfAMillionKeys) {
  constexpr int kKeys = 1000000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"" + std::to_string(i) + "\": 0, ";
  // Repeated keys take their last value where they first came.
  text += R"("0": 1, "999999": 2, "flag": true})";
  ASSERT_LT(text.size(), std::size_t{16} << 20);
  auto j = ParseConfigJSON(text);
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_EQ(j->size(), std::size_t{kKeys} + 1);
  const ConfigJson::object_t::Container& members = j->get_ref<const ConfigJson::object_t&>();
  EXPECT_EQ(members[0].first, "0");
  EXPECT_EQ(members[0].second, 1);
  EXPECT_EQ(members[12345].first, "12345");
  EXPECT_EQ(members[kKeys - 1].first, "999999");
  EXPECT_EQ(members[kKeys - 1].second, 2);
  EXPECT_EQ(members[kKeys].first, "flag");

  bool flag = false;
  int first = 0;
  ASSERT_TRUE(DecodeObject(*j, "", {FieldOf("FLAG", flag), FieldOf("0", first)}).ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(first, 1);
}

// Every configuration file is read within one size bound, and only when it is a regular file:
// neither a file past the bound nor an endless device is read whole.
TEST(ConfigJsonTest, FilesAreReadWithinTheBound) {
  testing_support::TempFolder dir;
  const std::string value = R"({"do_lower_case": true})";
  const std::string largest =
      dir.Write("largest.json", value + std::string(kMaxConfigBytes - value.size(), ' '));
  auto read = ReadConfigFile(largest);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->size(), kMaxConfigBytes);

  const std::string huge =
      dir.Write("huge.json", value + std::string(kMaxConfigBytes - value.size() + 1, ' '));
  auto refused = ReadConfigFile(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "read " + huge + ": larger than 16777216 bytes");

  const std::string zero = dir.File("zero.json");
  std::filesystem::create_symlink("/dev/zero", zero);
  auto endless = ReadConfigFile(zero);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "read " + zero + ": not a regular file");
}

}  // namespace
}  // namespace draventa::models
