// One tokenizer serves several threads at once: the passes only touch each call's own tokens.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sentences/english/english.h"

namespace sentences::english {
namespace {

// Each thread's output is compared with a reference made on the same tokenizer before any thread
// starts, so per-call state leaking between concurrent calls would show up as a mismatch.
TEST(EnglishSentenceTokenizerThreadsTest, ConcurrentCallsAgreeWithASingleThread) {
  auto tokenizer = NewSentenceTokenizer();
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message();
  const std::vector<std::string> texts = {
      "The U.S. economy grew. Prices rose. I live in the U.S. The weather is nice.",
      "\"Are you coming?\" she asked. \"Maybe later!\" Then he left. Wait... what?",
      "1. Buy milk.\n2. Call Dr. Smith at 5 p.m. tomorrow.\n\nBad \xFF byte. End",
  };
  std::vector<std::vector<Sentence>> want;
  for (const std::string& text : texts) want.push_back(tokenizer->Tokenize(text));

  // Four threads, each writing only its own slot, so the result vectors themselves are never
  // shared between threads.
  std::vector<std::vector<std::vector<Sentence>>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value so each thread keeps its own index; 50 rounds make overlapping calls
    // likely, and the clear leaves only the last round's results.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        got[t].clear();
        for (const std::string& text : texts) got[t].push_back(tokenizer->Tokenize(text));
      }
    });
  }
  // Joining every thread before the comparison guarantees each slot is complete before it is read.
  for (std::thread& thread : threads) thread.join();
  for (const auto& results : got) EXPECT_EQ(results, want);
}

}  // namespace
}  // namespace sentences::english
