/*
 * Checks that one tokenizer, built from a model folder, gives the same ids when four threads
 * tokenize the corpus at once as it gave on a single thread. The folder gets the shared model and
 * vocabulary files when both exist. Otherwise it gets a four-piece model and a matching JSON
 * vocabulary written here, so the test runs either way. Single-threaded results are recorded first
 * and serve as the expected ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "draventa/pkg/tokenizers/sentencepiece/sentencepiece.h"
#include "draventa/pkg/tokenizers/sentencepiece/spm_testing.h"
#include "testing/shared_data.h"
#include "testing/temp_folder.h"

namespace draventa::tokenizers::sentencepiece {
namespace {

using ::testing::ElementsAre;

TEST(SentencePieceThreadedTest, TokenizesFromSeveralThreadsAtOnce) {
  testing_support::TempFolder dir;
  const std::string model = testing_support::SharedData("marian-opus-mt-en-mg-source.spm");
  const std::string vocab = testing_support::SharedData("marian-opus-mt-en-mg-vocab.json");
  if (std::filesystem::exists(model) && std::filesystem::exists(vocab)) {
    std::filesystem::copy_file(model, dir.path() / "source.spm");
    std::filesystem::copy_file(vocab, dir.path() / "vocab.json");
  } else {
    dir.Write("source.spm", spmtest::ModelBytes({{"<unk>", 0, 2}, {"▁", -1, 1}, {"a", -1, 1}, {"▁the", -1, 1}}));
    dir.Write("vocab.json", R"({"<unk>": 0, "▁": 1, "a": 2, "▁the": 3})");
  }
  auto t = NewFromModelFolder(dir.path(), false);
  ASSERT_TRUE(t.ok()) << t.error().message();
  const auto corpus = spmtest::Corpus();
  std::vector<std::vector<std::int64_t>> expected;
  for (const auto& text : corpus) {
    auto ids = t->TokensToIDs(t->Tokenize(text));
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    expected.push_back(*std::move(ids));
  }
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < corpus.size(); ++i) {
          // Each thread starts at a different text, so threads work on different inputs at the
          // same moment; with three texts, thread 1 visits 1, 2, 0.
          const std::size_t j = (i + k) % corpus.size();
          auto ids = t->TokensToIDs(t->Tokenize(corpus[j]));
          if (!ids.ok() || *ids != expected[j]) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Mismatches are counted inside the threads and checked only after every join, since gtest
  // assertions are not made from the workers.
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

}  // namespace
}  // namespace draventa::tokenizers::sentencepiece
