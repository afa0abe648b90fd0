#include "draventa/pkg/models/configjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace draventa::models
