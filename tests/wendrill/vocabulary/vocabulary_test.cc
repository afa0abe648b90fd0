#include "wendrill/vocabulary/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/shared_data.h"

namespace wendrill::vocabulary {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;

TEST(VocabularyTest, ReadsTermsAndIdsBothWays) {
  auto v = Vocabulary::FromJSON(R"({"<s>": 0, "Ġthe": 5, "é": 2147483647, "": 9})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Size(), 4u);
  EXPECT_THAT(v->GetID("Ġthe"), Pair(5, true));
  EXPECT_THAT(v->GetID(""), Pair(9, true));
  EXPECT_THAT(v->GetID("x"), Pair(0, false));
  EXPECT_THAT(v->GetString(kMaxID), Pair("é", true));
  EXPECT_THAT(v->GetString(1), Pair("", false));
  auto empty = Vocabulary::FromJSON("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Size(), 0u);
}

TEST(VocabularyTest, SharedIdsAndRepeatedKeysFollowFileOrder) {
  // Two terms with one id: both look up to it, and the id reads back as the first term in the
  // file, whatever the terms' sort order.
  auto v = Vocabulary::FromJSON(R"({"zeta": 1, "alpha": 1, "beta": 2})");
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v->GetID("alpha"), Pair(1, true));
  EXPECT_THAT(v->GetID("zeta"), Pair(1, true));
  EXPECT_THAT(v->GetString(1), Pair("zeta", true));
  // A repeated key keeps its last value; the id it gave up first reads back as another term.
  auto r = Vocabulary::FromJSON(R"({"a": 1, "b": 1, "a": 3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Size(), 2u);
  EXPECT_THAT(r->GetID("a"), Pair(3, true));
  EXPECT_THAT(r->GetString(3), Pair("a", true));
  EXPECT_THAT(r->GetString(1), Pair("b", true));
}

TEST(VocabularyTest, HostileContentIsAnError) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON"},
      {"{\"a\": 1", "invalid JSON"},
      {"{\"a\": 1} x", "invalid JSON"},
      {"[1, 2]", "not an object"},
      {"5", "not an object"},
      {"null", "not an object"},
      {R"({"a": "1"})", "id of term \"a\" is a string"},
      {R"({"a": 1.5})", "id of term \"a\" is not an integer"},
      {R"({"a": 1e3})", "id of term \"a\" is not an integer"},
      {R"({"a": 99999999999999999999999})", "id of term \"a\" is not an integer"},
      {R"({"a": -1})", "out of range"},
      {R"({"a": 2147483648})", "out of range"},
      {R"({"a": 18446744073709551615})", "out of range"},
      {R"({"a": true})", "is a boolean"},
      {R"({"a": null})", "is null"},
      {R"({"a": {"b": 1}})", "is an object"},
      {R"({"a": [1]})", "is an array"},
      {"{\"\xff\": 1}", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto v = Vocabulary::FromJSON(c.json);
    ASSERT_FALSE(v.ok()) << c.json;
    EXPECT_THAT(v.error().message(), HasSubstr(c.message)) << c.json;
  }
  auto missing = Vocabulary::FromJSONFile("/nonexistent/vocab.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/vocab.json: no such file or directory");
}

TEST(VocabularyTest, AddTermHandsOutTheNextId) {
  Vocabulary v;
  v.AddTerm("a");
  v.AddTerm("b");
  v.AddTerm("a");
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_THAT(v.GetID("b"), Pair(1, true));
  EXPECT_THAT(v.GetString(0), Pair("a", true));
  // Over sparse ids, a new term gets Size() even when another term holds that id already;
  // reading the id back keeps the earlier term.
  auto sparse = Vocabulary::FromJSON(R"({"x": 1})");
  ASSERT_TRUE(sparse.ok());
  sparse->AddTerm("y");
  EXPECT_THAT(sparse->GetID("y"), Pair(1, true));
  EXPECT_THAT(sparse->GetString(1), Pair("x", true));
  // Far-apart ids read back the same way.
  auto far = Vocabulary::FromJSON(R"({"x": 5000, "z": 0})");
  ASSERT_TRUE(far.ok());
  far->AddTerm("y");
  EXPECT_THAT(far->GetString(2), Pair("y", true));
  EXPECT_THAT(far->GetString(5000), Pair("x", true));
  EXPECT_THAT(far->GetString(1), Pair("", false));
  EXPECT_THAT(far->GetString(-1), Pair("", false));
}

TEST(VocabularyTest, ReadsTheBartVocabulary) {
  const std::string path = testing_support::SharedData("bart-vocab.json");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  auto v = Vocabulary::FromJSONFile(path);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Size(), 50265u);
  EXPECT_THAT(v->GetID("<mask>"), Pair(50264, true));
  EXPECT_THAT(v->GetString(1437), Pair("Ġ", true));
}

}  // namespace
}  // namespace wendrill::vocabulary
