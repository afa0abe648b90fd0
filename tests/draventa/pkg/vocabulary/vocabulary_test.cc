/*
 * Tests Vocabulary, a two-way mapping between terms and ids that New and NewFromFile fill in order
 * of first appearance. It covers lookups that report misses, Must lookups that end the process,
 * and term storage that stays valid through growth, copies and moves. It also covers line parsing
 * of vocabulary files with a 65535-byte line limit and a binary form that is a FlexBuffers vector
 * of strings. Bad binary input must fail and leave the vocabulary as it was. The last test is
 * skipped when the shared BERT vocabulary file is absent.
 */
#include "draventa/pkg/vocabulary/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "flatbuffers/flexbuffers.h"
#include "testing/shared_data.h"
#include "testing/temp_folder.h"

namespace draventa::vocabulary {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::TempFolder;

TEST(VocabularyTest, AddKeepsFirstIdAndLookupsReportMisses) {
  // The repeated "a" keeps id 0 and its second copy is dropped, giving a=0, b=1, ""=2, c=3; the
  // empty string is an ordinary term.
  Vocabulary v = New({"a", "b", "a", "", "c"});
  EXPECT_THAT(v.Items(), ElementsAre("a", "b", "", "c"));
  EXPECT_EQ(v.MaxID(), 3);
  EXPECT_EQ(v.Map().size(), 4u);
  // Adding a known term returns its existing id; a new term gets the next id, 4.
  EXPECT_EQ(v.Add("b"), 1);
  EXPECT_EQ(v.Add("d"), 4);

  EXPECT_EQ(v.ID(""), std::make_pair(std::int64_t{2}, true));
  // A miss returns id 0 with false, so callers must check the flag, since 0 is also a real id.
  EXPECT_EQ(v.ID("zzz"), std::make_pair(std::int64_t{0}, false));
  EXPECT_EQ(v.MustID("c"), 3);
  EXPECT_EQ(v.Term(3), std::make_pair(std::string_view("c"), true));
  // Ids past the end and negative ids both give an empty view with false.
  EXPECT_EQ(v.Term(5), std::make_pair(std::string_view(), false));
  EXPECT_EQ(v.Term(-1), std::make_pair(std::string_view(), false));
  EXPECT_EQ(v.MustTerm(4), "d");

  Vocabulary empty;
  // An empty vocabulary reports MaxID -1, one less than its size of 0.
  EXPECT_EQ(empty.MaxID(), -1);
  EXPECT_FALSE(empty.Term(0).second);
}

// The list and map view term bytes that the vocabulary stores: they must stay valid as more terms
// are added (past several storage blocks), and belong to each copy after copies and moves.
TEST(VocabularyTest, TermsStayValidAcrossGrowthCopiesAndMoves) {
  std::vector<std::string> terms;
  for (int i = 0; i < 5000; ++i) terms.push_back("term-" + std::to_string(i) + std::string(i % 13, 'x'));
  terms.push_back(std::string(40000, 'L'));  // longer than a storage block
  // For i = 7 the loop already made "term-" + "7" + seven x's, so this repeat keeps id 7, and Size
  // is 5001: 5000 terms plus the long one.
  terms.push_back("term-7xxxxxxx");          // a repeat keeps its first id

  auto original = std::make_unique<Vocabulary>(New(terms));
  ASSERT_EQ(original->Size(), 5001u);
  EXPECT_EQ(original->MustID("term-7xxxxxxx"), 7);
  EXPECT_EQ(original->MustID(std::string(40000, 'L')), 5000);
  // MaxTermBytes tracks the longest term in bytes, here the 40000-byte one.
  EXPECT_EQ(original->MaxTermBytes(), 40000u);

  Vocabulary copy = *original;
  Vocabulary assigned = New({"old"});
  // Assigning over a vocabulary that already holds "old" must replace its contents.
  assigned = *original;
  Vocabulary moved = std::move(*original);
  // The source is destroyed before the checks, so each remaining object must answer from storage
  // it owns.
  original.reset();
  for (const Vocabulary* v : {&copy, &assigned, &moved}) {
    ASSERT_EQ(v->Size(), 5001u);
    // Every 499th id is sampled to keep the loop short while reaching across the whole range.
    for (int i = 0; i < 5000; i += 499) {
      EXPECT_EQ(v->MustTerm(i), terms[static_cast<std::size_t>(i)]);
      EXPECT_EQ(v->MustID(terms[static_cast<std::size_t>(i)]), i);
    }
    EXPECT_EQ(v->Map().size(), 5001u);
  }
  EXPECT_EQ(moved.Add("after the move"), 5001);
  // The copy and the moved-to object grow independently; each gives the same new term the next id,
  // 5001.
  EXPECT_EQ(copy.Add("after the move"), 5001);
  EXPECT_EQ(moved.MustTerm(5001), "after the move");
}

TEST(VocabularyDeathTest, MustLookupsStopTheProgram) {
  Vocabulary v = New({"a", "b"});
  // Must lookups exit with code 2 and write "panic: ..." to stderr; the anchored pattern requires
  // that line and nothing else.
  EXPECT_EXIT(v.MustTerm(2), testing::ExitedWithCode(2), "^panic: vocabulary: id not found\\.\n$");
  EXPECT_EXIT(v.MustTerm(-1), testing::ExitedWithCode(2), "vocabulary: id not found\\.");
  EXPECT_EXIT(v.MustID("hello"), testing::ExitedWithCode(2),
              "^panic: vocabulary: term `hello` not found\\.\n$");
}

TEST(VocabularyFileTest, LineEndings) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> terms;
  };
  // Only one "\r" before "\n" is removed, so "x\r\r\n" keeps one. A "\r" inside a line stays part
  // of the term. At end of file a trailing "\r" is removed, as in "a\nb\r". Bytes that are not
  // valid UTF-8 are kept as they are.
  const Case cases[] = {
      {"ids follow first appearance", "a\nb\na\n\nc\n", {"a", "b", "", "c"}},
      {"carriage returns dropped", "a\r\nb\r\na\r\n\r\nc\r\n", {"a", "b", "", "c"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"last line ends in carriage return", "a\nb\r", {"a", "b"}},
      {"only one carriage return dropped", "x\r\r\ny", {"x\r", "y"}},
      {"blanks belong to the term", " a \n\tb\n", {" a ", "\tb"}},
      {"lone carriage return inside a line", "a\rb\n", {"a\rb"}},
      {"empty file", "", {}},
      {"single line feed is one empty term", "\n", {""}},
      {"utf-8 and bytes kept as they are", "h\xC3\xA9\n\xFF\n", {"h\xC3\xA9", "\xFF"}},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewFromFile(dir.Write("vocab.txt", c.content));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_THAT(v->Items(), ElementsAreArray(c.terms));
    // Ids equal positions in the expected list, since that list already excludes repeats.
    for (std::size_t i = 0; i < c.terms.size(); ++i) EXPECT_EQ(v->MustID(c.terms[i]), i);
  }
}

TEST(VocabularyFileTest, LargeFileKeepsLinesAcrossReadBlocks) {
  // Well over one read block, with lines of varying length so that block ends fall inside lines
  // and between a carriage return and its line feed.
  std::string content;
  std::vector<std::string> terms;
  // 60000 lines of varying length, odd ones ending in "\r\n", so some read-block boundaries fall
  // between "\r" and "\n".
  for (int i = 0; i < 60000; ++i) {
    std::string term = std::to_string(i);
    term.append(static_cast<std::size_t>(i % 13), 'x');
    terms.push_back(term);
    content += term + (i % 2 ? "\r\n" : "\n");
  }
  TempFolder dir;
  auto v = NewFromFile(dir.Write("vocab.txt", content));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_THAT(v->Items(), ElementsAreArray(terms));
}

TEST(VocabularyFileTest, LineLengthLimit) {
  TempFolder dir;
  const std::string longest(65535, 'a');
  auto ok = NewFromFile(dir.Write("ok.txt", "x\n" + longest + "\ny"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_THAT(ok->Items(), ElementsAre("x", longest, "y"));

  // A 65536-byte line fails whether or not a line feed follows it, and so does a 300000-byte last
  // line; 65535 bytes pass above.
  for (const std::string& content :
       {"x\n" + longest + "a\ny", "x\n" + longest + "a", "x\n" + std::string(300000, 'b')}) {
    auto too_long = NewFromFile(dir.Write("long.txt", content));
    ASSERT_FALSE(too_long.ok());
    EXPECT_THAT(too_long.error().message(), HasSubstr("line too long"));
  }
}

TEST(VocabularyFileTest, FileSystemErrors) {
  TempFolder dir;
  const std::string missing = (dir.path() / "missing.txt").string();
  auto v = NewFromFile(missing);
  ASSERT_FALSE(v.ok());
  // The message names the operation and the path, in the form "open <path>: <reason>".
  EXPECT_EQ(v.error().message(), "open " + missing + ": no such file or directory");

  // A directory can be opened, so its failure is reported on read instead.
  auto folder = NewFromFile(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": is a directory");
}

TEST(VocabularyBinaryTest, RoundTrip) {
  // Covers an empty term, a UTF-8 term and one with an embedded NUL, which the explicit length 8
  // keeps.
  Vocabulary v = New({"[PAD]", "", "h\xC3\xA9llo", std::string_view("nul\0byte", 8), "##s", "a"});
  auto data = v.MarshalBinary();
  ASSERT_TRUE(data.ok());

  Vocabulary back = New({"old", "terms"});
  // Decoding replaces the previous "old" and "terms" rather than adding to them.
  ASSERT_TRUE(back.UnmarshalBinary(*data).ok());
  EXPECT_EQ(back.Items(), v.Items());
  EXPECT_EQ(back.Map(), v.Map());
  EXPECT_EQ(back.MaxID(), v.MaxID());
  EXPECT_EQ(back.MaxTermBytes(), v.MaxTermBytes());

  // An empty vocabulary too, and decoding from bytes that do not start on an aligned address.
  auto empty = Vocabulary().MarshalBinary();
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(back.UnmarshalBinary(*empty).ok());
  EXPECT_EQ(back.MaxID(), -1);

  std::vector<std::uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), data->begin(), data->end());
  // Skipping the first byte makes the data start one byte past the vector's allocation, so the
  // decoder must not depend on alignment.
  ASSERT_TRUE(back.UnmarshalBinary(std::span(shifted).subspan(1)).ok());
  EXPECT_EQ(back.Items(), v.Items());
}

// The binary form is a plain list of texts, byte for byte what FlexBuffers writes for the terms
// (each text with its NUL terminator), whatever the terms were read from.
TEST(VocabularyBinaryTest, FormIsTheListOfTerms) {
  const std::vector<std::string> terms = {"[PAD]", "", "national", "##er", std::string(300, 'w'), "x"};
  // The expected bytes are built by hand with no string sharing, so the two sides must match byte
  // for byte.
  flexbuffers::Builder expected(1024, flexbuffers::BUILDER_FLAG_NONE);
  const std::size_t start = expected.StartVector();
  for (const std::string& term : terms) expected.String(term.data(), term.size());
  // Ends an untyped vector of strings, the form the vocabulary is expected to write.
  expected.EndVector(start, false, false);
  expected.Finish();

  TempFolder dir;
  std::string text;
  for (const std::string& term : terms) text += term + "\n";
  auto from_file = NewFromFile(dir.Write("vocab.txt", text));
  ASSERT_TRUE(from_file.ok());
  Vocabulary decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(expected.GetBuffer()).ok());
  // Both a vocabulary read from text and one decoded from these bytes must re-encode to exactly
  // the same bytes.
  for (const Vocabulary* v : {&*from_file, &decoded}) {
    auto data = v->MarshalBinary();
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, expected.GetBuffer());
  }
}

TEST(VocabularyBinaryTest, BadDataFailsAndKeepsTheVocabulary) {
  auto good = New({"alpha", "beta", "gamma"}).MarshalBinary();
  ASSERT_TRUE(good.ok());

  flexbuffers::Builder map_builder;
  map_builder.Map([&] { map_builder.String("k", "v"); });
  map_builder.Finish();
  flexbuffers::Builder mixed_builder;
  mixed_builder.Vector([&] {
    mixed_builder.String("a");
    mixed_builder.Int(7);
  });
  mixed_builder.Finish();
  flexbuffers::Builder int_builder;
  int_builder.Int(42);
  int_builder.Finish();
  // One vector of 40,000 numbers named 40,000 times, and one text named 40,000 times: checking
  // each reference on its own would cost the square of the size.
  constexpr int kShared = 40000;
  flexbuffers::Builder shared_vector_builder;
  // The inner vector of 40000 numbers is referenced 40000 times through ReuseValue, so the buffer
  // stays small while the elements it names number 40000 squared.
  shared_vector_builder.Vector([&] {
    shared_vector_builder.Vector([&] {
      for (int i = 0; i < kShared; ++i) shared_vector_builder.Int(i % 64);
    });
    const flexbuffers::Builder::Value inner = shared_vector_builder.LastValue();
    for (int i = 1; i < kShared; ++i) shared_vector_builder.ReuseValue(inner);
  });
  shared_vector_builder.Finish();
  flexbuffers::Builder shared_text_builder;
  shared_text_builder.Vector([&] {
    shared_text_builder.String(std::string(1000, 'x'));
    const flexbuffers::Builder::Value text = shared_text_builder.LastValue();
    for (int i = 1; i < kShared; ++i) shared_text_builder.ReuseValue(text);
  });
  shared_text_builder.Finish();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x01}},
      {"cut short", std::vector<std::uint8_t>(good->begin(), good->end() - 4)},
      {"first half", std::vector<std::uint8_t>(good->begin(), good->begin() + good->size() / 2)},
      {"a map", map_builder.GetBuffer()},
      {"a number", int_builder.GetBuffer()},
      {"a list with a number", mixed_builder.GetBuffer()},
      {"one vector named many times", shared_vector_builder.GetBuffer()},
      {"one text named many times", shared_text_builder.GetBuffer()},
  };
  // Flipping any one byte never crashes the reader; a rejected form leaves the vocabulary as it
  // was.
  for (std::size_t i = 0; i < good->size(); ++i) {
    std::vector<std::uint8_t> bad = *good;
    bad[i] ^= 0xff;
    Vocabulary v = New({"keep"});
    // A flipped byte may still decode to some valid list, so only rejected inputs are checked for
    // an unchanged vocabulary.
    if (!v.UnmarshalBinary(bad).ok()) {
      EXPECT_THAT(v.Items(), ElementsAre("keep"));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vocabulary v = New({"keep", "me"});
    EXPECT_FALSE(v.UnmarshalBinary(c.data).ok());
    EXPECT_THAT(v.Items(), ElementsAre("keep", "me"));
    // Ids survive a rejected decode too, not only the term list.
    EXPECT_EQ(v.MustID("me"), 1);
  }
}

TEST(VocabularyFileTest, RealBertVocabulary) {
  const std::string path = testing_support::SharedData("bert-base-uncased-vocab.txt");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  auto v = NewFromFile(path);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Ids run from 0 to 30521, 30522 terms in all.
  EXPECT_EQ(v->MaxID(), 30521);
  EXPECT_EQ(v->MustID("[PAD]"), 0);
  EXPECT_EQ(v->MustID("[UNK]"), 100);
  EXPECT_EQ(v->MustID("[CLS]"), 101);
  EXPECT_EQ(v->MustID("[SEP]"), 102);
  EXPECT_EQ(v->MustID("[MASK]"), 103);
  EXPECT_EQ(v->MustID("the"), 1996);
  EXPECT_EQ(v->MustTerm(2015), "##s");

  // A round trip through the binary form must give back every term of the real file in order.
  auto data = v->MarshalBinary();
  ASSERT_TRUE(data.ok());
  Vocabulary back;
  ASSERT_TRUE(back.UnmarshalBinary(*data).ok());
  EXPECT_EQ(back.Items(), v->Items());
}

}  // namespace
}  // namespace draventa::vocabulary
