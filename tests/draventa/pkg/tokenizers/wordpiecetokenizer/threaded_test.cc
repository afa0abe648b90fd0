/*
 * Checks that one WordPieceTokenizer, shared by const reference, gives four threads the same
 * pieces as a single-threaded call. The text repeats 200 times and mixes continuation pieces,
 * non-ASCII letters, an invalid byte and unknown words.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace draventa::tokenizers::wordpiecetokenizer {
namespace {

TEST(WordPieceTokenizerThreadedTest, OneTokenizerServesSeveralThreads) {
  auto vocab = std::make_shared<const vocabulary::Vocabulary>(vocabulary::New(
      {"[UNK]", "un", "##aff", "##able", "\u00E9", "##t\u00E9", ",", "the", "##s"}));
  auto made = New(vocab);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const WordPieceTokenizer& tokenizer = *made;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "unaffable, \u00E9t\u00E9s the x\xFF [CLS] ";
  const auto expected = tokenizer.Tokenize(text);

  // Each thread overwrites only its own element, and results are compared only after every join.
  std::vector<std::vector<StringOffsetsPair>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&tokenizer, &text, &result] {
      for (int i = 0; i < 20; ++i) result = tokenizer.Tokenize(text);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace draventa::tokenizers::wordpiecetokenizer
