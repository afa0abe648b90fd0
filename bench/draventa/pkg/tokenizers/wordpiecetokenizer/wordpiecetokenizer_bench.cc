// Word-piece tokenization throughput on about 1 MB of ordinary English prose with the uncased BERT
// vocabulary (read from ../shared/data beside the repository, or from the path in the environment
// variable WORDPIECE_VOCAB).
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "draventa/pkg/tokenizers/wordpiecetokenizer/wordpiecetokenizer.h"

namespace {

using draventa::tokenizers::wordpiecetokenizer::WordPieceTokenizer;

// Eight English paragraphs with quotation marks, contractions, numbers, a percentage and
// hyphenated words. Prose repeats them to build the input.
constexpr const char* kParagraphs[] = {
    "The town council met on Tuesday evening to discuss the new budget for the coming year. "
    "Several residents spoke about the state of the roads, which had been damaged by the heavy "
    "rains in the spring. The mayor promised that repairs would begin before the end of the "
    "summer, although she admitted that the money available was smaller than expected.",
    "\"I don't think we can wait much longer,\" said Margaret Hill, who has lived on Elm Street "
    "for thirty-two years. \"Every morning I watch the school bus drive around the same hole, and "
    "one day somebody is going to get hurt.\" Her neighbours nodded in agreement.",
    "Scientists at the university have published a study suggesting that regular walks in green "
    "spaces can improve memory and reduce stress. The researchers followed 1,250 adults over a "
    "period of eighteen months and measured their sleep, mood and performance on simple tests. "
    "Those who spent at least two hours a week outdoors reported feeling calmer and more focused.",
    "Preheat the oven to 180 degrees. In a large bowl, mix the flour, sugar and a pinch of salt, "
    "then add the eggs one at a time, stirring gently after each. Pour the batter into a greased "
    "tin and bake for about forty minutes, or until a knife inserted in the centre comes out "
    "clean. Let the cake cool completely before you cut it.",
    "The company's quarterly report, released on Monday, showed that sales had risen by 4.5% "
    "compared with the same period last year. Analysts were cautious, however, noting that much "
    "of the growth came from a single overseas market and that costs for shipping and energy "
    "continued to climb. Shares closed slightly lower in afternoon trading.",
    "When the train finally pulled into the station, it was already dark and the platform was "
    "nearly empty. Thomas lifted his suitcase down from the rack, buttoned his coat against the "
    "wind and stepped out into the cold. Somewhere behind the ticket office a dog was barking, "
    "and the smell of roasted chestnuts drifted from a stall that was just closing for the night.",
    "Students who wish to apply for the scholarship should submit their applications by the "
    "fifteenth of March. Each application must include a personal statement of no more than "
    "five hundred words, two letters of recommendation, and a copy of the most recent academic "
    "transcript. Late or incomplete applications will not be considered.",
    "Although the museum is small, its collection of maps and navigational instruments is one "
    "of the finest in the region. Visitors can see compasses, telescopes and hand-drawn charts "
    "that were used by sailors centuries ago, as well as a restored wooden boat that once "
    "carried mail between the islands. Admission is free on the first Sunday of every month.",
};

// Appends all eight paragraphs, each followed by a blank line, in whole rounds until the text
// holds at least 1,000,000 bytes. The result can therefore exceed that by up to one round.
std::string Prose(bool lower) {
  std::string text;
  while (text.size() < 1000000) {
    for (const char* p : kParagraphs) {
      text += p;
      text += "\n\n";
    }
  }
  if (lower) {
    // The cast to unsigned char keeps negative char values away from std::tolower, where they
    // would be undefined. The paragraphs here are plain ASCII.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Reads the vocabulary and builds the tokenizer once, caching a pointer. Either failure prints the
// error to stderr and caches nullptr for every later call.
const WordPieceTokenizer* Tokenizer() {
  static const WordPieceTokenizer* tokenizer = []() -> const WordPieceTokenizer* {
    const char* env = std::getenv("WORDPIECE_VOCAB");
    // WORDPIECE_VOCAB takes priority when set. Otherwise the compile-time macro
    // KESTRUNE_SOURCE_DIR is joined to the relative data path by string-literal concatenation.
    std::string path =
        env ? env : KESTRUNE_SOURCE_DIR "/../shared/data/bert-base-uncased-vocab.txt";
    auto v = draventa::vocabulary::NewFromFile(path);
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return nullptr;
    }
    // The vocabulary moves into a shared_ptr to const that the tokenizer receives.
    auto made = draventa::tokenizers::wordpiecetokenizer::New(
        std::make_shared<const draventa::vocabulary::Vocabulary>(std::move(*v)));
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      return nullptr;
    }
    // Kept in a function-local static, so the pointer stays valid for the whole program.
    static WordPieceTokenizer t = std::move(made).value();
    return &t;
  }();
  return tokenizer;
}

// Argument 1: lower-cased prose, as the text-encoding task hands it over for an uncased model
// (the usual case). Argument 0: mixed case, where capitalised words fall to pieces or "[UNK]".
void BM_WordPiece(benchmark::State& state) {
  const WordPieceTokenizer* tokenizer = Tokenizer();
  if (tokenizer == nullptr) {
    state.SkipWithError("no vocabulary");
    return;
  }
  // The ~1 MB text is built before the timing loop, so each iteration times only one Tokenize call
  // over the whole string.
  const std::string text = Prose(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "lower-cased" : "mixed case");
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto result = tokenizer->Tokenize(text);
    // Holds the piece count of the last pass; it is the same on every pass of the same text, and
    // is reported as the "pieces" counter.
    pieces = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  // Both counters give the same rate. kIsIterationInvariantRate multiplies the text size in MB by
  // the iteration count and divides by time, so a 1.0 MB text run 10 times in 0.5 s shows 20 MB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pieces"] = static_cast<double>(pieces);
}
// Arg(1), lower-cased, runs before Arg(0), mixed case.
BENCHMARK(BM_WordPiece)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
