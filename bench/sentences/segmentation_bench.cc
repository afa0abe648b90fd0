// Sentence segmentation throughput on about 1 MiB of ordinary English prose, made by repeating a
// few varied paragraphs in a fixed pseudo-random order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "sentences/english/english.h"

namespace {

// The paragraphs mix abbreviations, quotations, numbered lines, decimals, an ellipsis, and
// questions and exclamations: the places where a period or a line break may or may not end a
// sentence.
const char* const kParagraphs[] = {
    "WASHINGTON (Reuters) - The U.S. Federal Reserve raised interest rates by 0.25 percentage "
    "points on Wednesday, its third increase this year. Fed Chair Jerome Powell said the economy "
    "remained strong, but he warned that inflation was still too high. Inflation rose 3.2% in "
    "March, according to Commerce Department data released on Friday. Mr. Powell declined to "
    "comment on the timing of the next move.",
    "\"Are you coming?\" she asked, standing by the door. \"I don't know,\" he replied. \"Maybe "
    "later!\" Then he left the room without another word. She sighed and said, 'Fine.' Nobody "
    "answered her, and the house was quiet again.",
    "The committee met on Jan. 12 at 9 a.m. in Room 4B. Dr. Smith presented the results of the "
    "survey, e.g. the response rates and the costs per household. Prof. Jones asked whether the "
    "sample was large enough. It was, she said, although the rural districts were thin.",
    "Shopping list for the weekend:\n1. Buy milk, bread and eggs.\n2. Call the plumber about the "
    "kitchen sink.\n3. Pay the electricity bill before Monday.\n\nDon't forget the keys this time!",
    "Shares of the company closed at 41.25 dollars, up from 39.80 dollars a week earlier. Analysts "
    "had expected a smaller gain. The board will vote on a dividend of 1.10 dollars per share "
    "next month. Trading volume was heavy; about 2.4 million shares changed hands.",
    "It was a cold morning in late November. The river had frozen near the banks, and the "
    "children were already out with their sleds. Their mother watched from the window... Would "
    "the ice hold? She could not tell. By noon the sun came out and the first cracks appeared.",
    "Sgt. Miller and Gen. Patton inspected the camp at dawn. They found the supplies in good order "
    "but the fences in poor repair. The report, filed on Oct. 3, recommended new posts and wire. "
    "Nothing was done until spring.",
    "Why does the sky look blue? Sunlight is scattered by the molecules of the air, and blue light "
    "is scattered more than red light. At sunset the light travels through more air, so the "
    "sky turns orange and red. Simple, isn't it?",
};

// A 32-bit linear congruential generator with a fixed seed makes the text identical on every run.
// The first step turns 12345 into 87,628,868. Its bits from 16 up give 1337, and 1337 % 8 = 1, so
// the quotation paragraph comes first. Bit 8 is clear, so a space follows it. The loop stops at
// the first length at or past min_bytes, so the text may overshoot by up to one paragraph and
// separator.
std::string MakeProse(std::size_t min_bytes) {
  std::string text;
  std::uint32_t state = 12345;
  const std::size_t count = sizeof(kParagraphs) / sizeof(kParagraphs[0]);
  while (text.size() < min_bytes) {
    // The multiplication wraps modulo 2^32 because state is unsigned.
    state = state * 1664525u + 1013904223u;
    text += kParagraphs[(state >> 16) % count];
    text += (state & 0x100) != 0 ? "\n\n" : " ";
  }
  return text;
}

// The static is built on the first call and only once. If building it fails, the process exits,
// since no benchmark can run without it.
const sentences::DefaultSentenceTokenizer& Tokenizer() {
  static const sentences::DefaultSentenceTokenizer tokenizer = [] {
    auto built = sentences::english::NewSentenceTokenizer();
    if (!built.ok()) {
      std::cerr << built.error().message() << "\n";
      std::exit(1);
    }
    return *std::move(built);
  }();
  return tokenizer;
}

void BM_SegmentProse(benchmark::State& state) {
  // 1 << 20 = 1,048,576 bytes at least.
  const std::string text = MakeProse(1 << 20);
  const auto& tokenizer = Tokenizer();
  std::size_t sentences = 0;
  for (auto _ : state) {
    auto result = tokenizer.Tokenize(text);
    // The text is fixed, so each iteration finds the same count, and the last one is reported.
    sentences = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["sentences"] = static_cast<double>(sentences);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SegmentProse)->Unit(benchmark::kMillisecond);

// Many short texts, one call each, as a command line hands them over.
void BM_SegmentParagraphs(benchmark::State& state) {
  const auto& tokenizer = Tokenizer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each paragraph is a separate call. bytes accumulates over all iterations, matching the total
    // that SetBytesProcessed expects.
    for (const char* paragraph : kParagraphs) {
      auto result = tokenizer.Tokenize(paragraph);
      benchmark::DoNotOptimize(result);
      bytes += std::char_traits<char>::length(paragraph);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SegmentParagraphs);

// A long run of one white-space character between two sentences: the cost must grow in step
// with the run's length (Arg is the run's length in bytes).
void SegmentWhiteRun(benchmark::State& state, char blank) {
  const auto run = static_cast<std::size_t>(state.range(0));
  // The text is 19 bytes plus the run, so a run of 40,000 gives 40,019 bytes.
  const std::string text = "It rained. " + std::string(run, blank) + "The end.";
  const auto& tokenizer = Tokenizer();
  for (auto _ : state) {
    auto result = tokenizer.Tokenize(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_SegmentBlankRun(benchmark::State& state) { SegmentWhiteRun(state, ' '); }
void BM_SegmentLineFeedRun(benchmark::State& state) { SegmentWhiteRun(state, '\n'); }
// The two lengths differ tenfold, so time that grows in step with the run shows about a tenfold
// rise.
BENCHMARK(BM_SegmentBlankRun)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentLineFeedRun)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond);

// A text that is nothing but white space (one token of the whole text).
void BM_SegmentOnlyBlanks(benchmark::State& state) {
  // 400,000 blanks and nothing else.
  const std::string text(static_cast<std::size_t>(state.range(0)), ' ');
  const auto& tokenizer = Tokenizer();
  for (auto _ : state) {
    auto result = tokenizer.Tokenize(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SegmentOnlyBlanks)->Arg(400000)->Unit(benchmark::kMillisecond);

// Building the tokenizer: decompressing and reading the built-in parameters.
void BM_NewSentenceTokenizer(benchmark::State& state) {
  // The result is built and destroyed in each iteration, so both costs are timed.
  for (auto _ : state) {
    auto built = sentences::english::NewSentenceTokenizer();
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_NewSentenceTokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
