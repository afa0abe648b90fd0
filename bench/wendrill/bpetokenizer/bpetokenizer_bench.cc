// Byte-level BPE: Encode throughput, one line at a time on one thread, over about 1 MB of English
// prose and about 1 MB of mixed-script text with the BART vocabulary and merges; and loading the
// tokenizer from its files. The peer's figures come from bpe_peer_bench.js in the same run
// (run_bpe_bench.sh).
//
//   wendrill_bpetokenizer_bench                 Google Benchmark run
//   wendrill_bpetokenizer_bench --load-memory   loads once, prints time and peak memory
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "wendrill/bench_text.h"
#include "wendrill/bpetokenizer/bpetokenizer.h"

namespace {

using wendrill::bpetokenizer::BPETokenizer;

// A model folder with the BART files (links into a temporary folder).
std::string BartFolder() {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / "kestrune_bpe_bench";
    std::filesystem::create_directories(dir);
    for (auto [from, to] : {std::pair{"bart-vocab.json", "vocab.json"}, std::pair{"bart-merges.txt", "merges.txt"}}) {
      std::filesystem::remove(dir / to);
      std::filesystem::create_symlink(kestrune::bench::SharedData(from), dir / to);
    }
    return dir.string();
  }();
  return folder;
}

const BPETokenizer* Tokenizer() {
  static const BPETokenizer* t = [] () -> const BPETokenizer* {
    auto loaded = wendrill::bpetokenizer::NewFromModelFolder(BartFolder());
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return nullptr;
    }
    static BPETokenizer kept = *std::move(loaded);
    return &kept;
  }();
  return t;
}

void BM_Encode(benchmark::State& state, const char* text) {
  std::size_t bytes = 0;
  const auto lines = kestrune::bench::TextLines(text, &bytes);
  const BPETokenizer* t = Tokenizer();
  if (lines.empty() || t == nullptr) {
    state.SkipWithError("set KESTRUNE_BENCH_TEXT (tools/gen_bench_text.py) and provide the BART files");
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto e = t->Encode(line);
      tokens += e->Len();
      benchmark::DoNotOptimize(e);
    }
  }
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_Encode, english, "english")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, mixed, "mixed")->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const std::string folder = BartFolder();
  for (auto _ : state) {
    auto t = wendrill::bpetokenizer::NewFromModelFolder(folder);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--load-memory") == 0) {
    const std::string folder = BartFolder();
    const long before = kestrune::bench::PeakRSSKiB();
    const auto start = std::chrono::steady_clock::now();
    auto t = wendrill::bpetokenizer::NewFromModelFolder(folder);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!t.ok()) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 1;
    }
    std::printf("bpe load: %.1f ms, peak RSS %ld KiB (before %ld KiB), RSS after %ld KiB\n", ms,
                kestrune::bench::PeakRSSKiB(), before, kestrune::bench::CurrentRSSKiB());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
