/*
 * Checks the training tables. SetString is a counted map in which a zero count reads as absent
 * while its key is still listed, and Storage answers whether any of several texts is an
 * abbreviation. LoadTraining turns a JSON object into the four tables. The loader cases establish
 * that table names match without regard to case, that repeated names merge, and that unknown keys
 * are ignored. Wrong kinds, non-integral numbers and invalid JSON fail with a message that names
 * the table and the entry.
 */
#include "sentences/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentences {
namespace {

using testing::HasSubstr;
using testing::UnorderedElementsAre;

// A count of 0 keeps the key in Array() while Has reports false; removing a key that was never
// added leaves the set unchanged.
TEST(SetStringTest, AddRemoveAndZeroEntries) {
  SetString set;
  EXPECT_FALSE(set.Has("mr"));
  set.Add("mr");
  set.Add("dr");
  set.Set("zero", 0);
  EXPECT_TRUE(set.Has("mr"));
  EXPECT_EQ(set.Get("mr"), 1);
  EXPECT_FALSE(set.Has("zero"));  // stored, but 0 reads as absent
  EXPECT_THAT(set.Array(), UnorderedElementsAre("mr", "dr", "zero"));
  set.Remove("mr");
  set.Remove("never-there");
  EXPECT_FALSE(set.Has("mr"));
  EXPECT_THAT(set.Array(), UnorderedElementsAre("dr", "zero"));
}

// IsAbbr is true as soon as one candidate is in AbbrevTypes; "ex-gov" alone does not match, and an
// empty list gives false.
TEST(StorageTest, IsAbbrWhenAnyTextIsAnAbbreviation) {
  Storage storage;
  storage.AbbrevTypes.Add("gov");
  EXPECT_TRUE(storage.IsAbbr({"ex-gov", "gov"}));
  EXPECT_FALSE(storage.IsAbbr({"ex-gov", "ex"}));
  EXPECT_FALSE(storage.IsAbbr({}));
}

// Table names spelled "sentstarters" and "ORTHOCONTEXT" still load. A 0 entry stays listed but
// reads as absent, negative counts survive, a null entry reads as 0 through Get, and tables under
// unknown keys are skipped whatever they hold.
TEST(LoadTrainingTest, ReadsTheFourTables) {
  const auto storage = LoadTraining(R"({
    "AbbrevTypes": {"mr": 1, "u.s": 1, "gone": 0},
    "Collocations": {"##number##,b": 1},
    "sentstarters": {"the": 1},
    "ORTHOCONTEXT": {"apple": 34, "big": -2, "none": null},
    "Unknown": {"nested": [1, {"x": "y"}], "more": [[]]},
    "Other": [true, null, 1.5]
  })");
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  EXPECT_THAT(storage->AbbrevTypes.Array(), UnorderedElementsAre("mr", "u.s", "gone"));
  EXPECT_TRUE(storage->AbbrevTypes.Has("u.s"));
  EXPECT_FALSE(storage->AbbrevTypes.Has("gone"));
  EXPECT_TRUE(storage->Collocations.Has("##number##,b"));
  EXPECT_TRUE(storage->SentStarters.Has("the"));  // key matched without regard to case
  EXPECT_EQ(storage->OrthoContext.Get("apple"), 34);
  EXPECT_EQ(storage->OrthoContext.Get("big"), -2);
  EXPECT_EQ(storage->OrthoContext.Get("none"), 0);
}

// A top-level null loads like an empty object, and a table given as null leaves that table empty.
TEST(LoadTrainingTest, MissingAndNullTablesStayEmpty) {
  for (const char* json : {"{}", "null", R"({"AbbrevTypes": null})"}) {
    const auto storage = LoadTraining(json);
    ASSERT_TRUE(storage.ok()) << json << ": " << storage.error().message();
    EXPECT_EQ(storage->AbbrevTypes.Size(), 0u);
    EXPECT_EQ(storage->OrthoContext.Size(), 0u);
  }
}

// "AbbrevTypes" and "abbrevTypes" name one table, so the entries of both objects end up in it
// instead of one replacing the other.
TEST(LoadTrainingTest, RepeatedTableKeysAddUp) {
  const auto storage = LoadTraining(R"({"AbbrevTypes": {"a": 1}, "abbrevTypes": {"b": 1}})");
  ASSERT_TRUE(storage.ok());
  EXPECT_THAT(storage->AbbrevTypes.Array(), UnorderedElementsAre("a", "b"));
}

// Whole numbers written with a fraction, such as 2.0, and values beyond 64 bits are rejected just
// as strings, booleans and objects are.
TEST(LoadTrainingTest, FailsOnBadJsonAndWrongKinds) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"", "parse error"},
      {"{\"AbbrevTypes\": {\"mr\": 1}", "parse error"},
      {"{} trailing", "parse error"},
      {"[1, 2]", "the sentence parameters are an array where an object is expected"},
      {"\"text\"", "the sentence parameters are a string where an object is expected"},
      {"true", "the sentence parameters are true where an object is expected"},
      {R"({"AbbrevTypes": [1]})", R"("AbbrevTypes" is an array where an object is expected)"},
      {R"({"Collocations": "a,b"})", R"("Collocations" is a string where an object is expected)"},
      {R"({"AbbrevTypes": {"mr": "1"}})",
       R"("AbbrevTypes" entry "mr" is a string where a whole number is expected)"},
      {R"({"OrthoContext": {"a": 1.5}})",
       R"("OrthoContext" entry "a" is 1.5 where a whole number is expected)"},
      {R"({"OrthoContext": {"a": 2.0}})",
       R"("OrthoContext" entry "a" is 2.0 where a whole number is expected)"},
      {R"({"OrthoContext": {"a": 18446744073709551615}})",
       R"("OrthoContext" entry "a" is 18446744073709551615 where a whole number within 64 bits )"
       "is expected"},
      {R"({"SentStarters": {"a": true}})",
       R"("SentStarters" entry "a" is true where a whole number is expected)"},
      {R"({"SentStarters": {"a": {"b": 1}}})",
       R"("SentStarters" entry "a" is an object where a whole number is expected)"},
      // The whole input must be valid JSON: a syntax error wins over an earlier wrong kind.
      {R"({"AbbrevTypes": {"mr": "1"}, )", "parse error"},
  };
  // Messages are matched by substring, so only the part that names the table, the entry and the
  // kind is pinned down.
  for (const Case& c : cases) {
    const auto storage = LoadTraining(c.json);
    ASSERT_FALSE(storage.ok()) << c.json;
    EXPECT_THAT(storage.error().message(), HasSubstr(c.message)) << c.json;
  }
}

}  // namespace
}  // namespace sentences
