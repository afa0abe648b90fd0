/*
 * Checks that one const tokenizer gives the same ids when four threads encode the peer corpus at
 * once. It uses the BART tokenizer when the shared data folder has one and the tiny one otherwise.
 * Each case is encoded once on this thread as the reference. Each thread then runs five rounds,
 * starting k cases further into the list, and counts its mismatches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/temp_folder.h"
#include "wendrill/bpetokenizer/bpe_testing.h"

namespace wendrill::bpetokenizer {
namespace {

using ::testing::ElementsAre;
using namespace bpetest;

TEST(BPEThreadedTest, EncodesFromSeveralThreadsAtOnce) {
  testing_support::TempFolder dir;
  std::optional<BPETokenizer> bart = LoadBart(dir);
  const BPETokenizer t = bart ? *std::move(bart) : Tiny();
  const auto cases = LoadPeerCases();
  std::vector<std::vector<std::int64_t>> expected;
  for (const auto& c : cases) expected.push_back(t.Encode(c.text)->IDs);
  std::vector<std::thread> threads;
  // One counter per thread, so the threads never write to a shared slot and the result needs no
  // lock.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          auto e = t.Encode(cases[(i + k) % cases.size()].text);
          if (!e.ok() || e->IDs != expected[(i + k) % cases.size()]) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

}  // namespace
}  // namespace wendrill::bpetokenizer
