// Sentence-piece: Tokenize + TokensToIDs throughput, one line at a time on one thread, over about
// 1 MB of English prose and about 1 MB of mixed-script text with the Marian model folder
// ("vocab.json" + "source.spm") and with the 8k unigram model, beside libsentencepiece's Encode
// on the same model and text when the library is installed (KESTRUNE_HAVE_LIBSENTENCEPIECE);
// and loading the tokenizer from its files.
//
//   draventa_tokenizers_sentencepiece_bench                  Google Benchmark run
//   draventa_tokenizers_sentencepiece_bench --load-memory    loads once, prints time and peak memory
//   draventa_tokenizers_sentencepiece_bench --load-memory-peer   the same for libsentencepiece
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef KESTRUNE_HAVE_LIBSENTENCEPIECE
#include <sentencepiece_processor.h>
#endif

#include "draventa/pkg/tokenizers/sentencepiece/sentencepiece.h"
#include "wendrill/bench_text.h"

namespace {

using draventa::tokenizers::sentencepiece::Tokenizer;

// Builds the Marian model folder once per process: a directory "kestrune_spm_bench" under the
// system temp directory, holding the shared data files as symlinks under the names vocab.json and
// source.spm that the model folder uses. The static lambda runs only on the first call, and later
// calls return the cached path.
std::string MarianFolder() {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / "kestrune_spm_bench";
    std::filesystem::create_directories(dir);
    for (auto [from, to] : {std::pair{"marian-opus-mt-en-mg-vocab.json", "vocab.json"},
                            std::pair{"marian-opus-mt-en-mg-source.spm", "source.spm"}}) {
      // create_symlink throws if the link name already exists, so a link left by an earlier run is
      // removed first; remove on a missing path just returns false.
      std::filesystem::remove(dir / to);
      std::filesystem::create_symlink(kestrune::bench::SharedData(from), dir / to);
    }
    return dir.string();
  }();
  return folder;
}

// Loads the tokenizer once and caches a pointer to it. On a load error it prints the message to
// stderr and caches nullptr, so every later call returns nullptr without trying again, and callers
// must check for it.
const Tokenizer* Marian() {
  static const Tokenizer* t = []() -> const Tokenizer* {
    auto loaded = draventa::tokenizers::sentencepiece::NewFromModelFolder(MarianFolder(), false);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return nullptr;
    }
    // The tokenizer is moved into a function-local static, so the returned pointer stays valid
    // until the program ends; this line is reached only when loading succeeded.
    static Tokenizer kept = *std::move(loaded);
    return &kept;
  }();
  return t;
}

// Reports input megabytes per second: iterations times bytes per pass, divided by 1e6, with
// kIsRate dividing by elapsed time. For example, 50 iterations over 1,000,000 bytes in 2 s gives
// 25 MB/s.
void SetRate(benchmark::State& state, std::size_t bytes) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// One pass sends every line of the named text set through Tokenize and then TokensToIDs. bytes,
// filled through the pointer by TextLines, is the byte count of one pass that SetRate scales.
void BM_TokenizeAndIDs(benchmark::State& state, const char* text) {
  std::size_t bytes = 0;
  const auto lines = kestrune::bench::TextLines(text, &bytes);
  const Tokenizer* t = Marian();
  // With no lines or no tokenizer, the run is marked as skipped with an error and returns before
  // the timing loop, so no rate is reported.
  if (lines.empty() || t == nullptr) {
    state.SkipWithError("set KESTRUNE_BENCH_TEXT (tools/gen_bench_text.py) and provide the Marian files");
    return;
  }
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto ids = t->TokensToIDs(t->Tokenize(line));
      benchmark::DoNotOptimize(ids);
    }
  }
  SetRate(state, bytes);
}
// One registration per text set; the captured string is passed as the text argument.
BENCHMARK_CAPTURE(BM_TokenizeAndIDs, english, "english")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenizeAndIDs, mixed, "mixed")->Unit(benchmark::kMillisecond);

#ifdef KESTRUNE_HAVE_LIBSENTENCEPIECE
// Loads libsentencepiece's processor from the same source.spm file once. A failed Load caches
// nullptr, just as Marian does.
const sentencepiece::SentencePieceProcessor* PeerMarian() {
  static const sentencepiece::SentencePieceProcessor* p = []() -> const sentencepiece::SentencePieceProcessor* {
    static sentencepiece::SentencePieceProcessor kept;
    if (!kept.Load(kestrune::bench::SharedData("marian-opus-mt-en-mg-source.spm")).ok()) return nullptr;
    return &kept;
  }();
  return p;
}

void BM_PeerEncode(benchmark::State& state, const char* text) {
  std::size_t bytes = 0;
  const auto lines = kestrune::bench::TextLines(text, &bytes);
  const auto* p = PeerMarian();
  if (lines.empty() || p == nullptr) {
    state.SkipWithError("set KESTRUNE_BENCH_TEXT and provide the Marian files");
    return;
  }
  // One ids vector is reused across all Encode calls, so the same buffer is refilled for every
  // line.
  std::vector<int> ids;
  for (auto _ : state) {
    for (const auto& line : lines) {
      // A failed Encode marks the run as skipped with an error; the inner loop still finishes its
      // lines.
      if (!p->Encode(line, &ids).ok()) state.SkipWithError("peer Encode failed");
      benchmark::DoNotOptimize(ids);
    }
  }
  SetRate(state, bytes);
}
BENCHMARK_CAPTURE(BM_PeerEncode, english, "english")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerEncode, mixed, "mixed")->Unit(benchmark::kMillisecond);

// Each iteration constructs and loads a fresh processor, so the time covers construction, reading
// the file and destruction at the end of the loop body.
void BM_PeerLoad(benchmark::State& state) {
  for (auto _ : state) {
    sentencepiece::SentencePieceProcessor p;
    if (!p.Load(kestrune::bench::SharedData("marian-opus-mt-en-mg-source.spm")).ok()) {
      state.SkipWithError("peer Load failed");
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PeerLoad)->Unit(benchmark::kMillisecond);
#endif

// The folder is prepared before the loop, so only NewFromModelFolder is timed, along with
// destroying its result at the end of each iteration.
void BM_Load(benchmark::State& state) {
  const std::string folder = MarianFolder();
  for (auto _ : state) {
    auto t = draventa::tokenizers::sentencepiece::NewFromModelFolder(folder, false);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Any first argument beginning with the 13 characters "--load-memory" takes this path instead of
  // Google Benchmark. Only the exact "--load-memory-peer" selects libsentencepiece.
  if (argc > 1 && std::strncmp(argv[1], "--load-memory", 13) == 0) {
    const bool peer = std::strcmp(argv[1], "--load-memory-peer") == 0;
    const std::string folder = MarianFolder();
    // Peak RSS is read before loading, so the printed line shows both the earlier peak and the
    // peak after loading.
    const long before = kestrune::bench::PeakRSSKiB();
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
#ifdef KESTRUNE_HAVE_LIBSENTENCEPIECE
    sentencepiece::SentencePieceProcessor p;
    // Without KESTRUNE_HAVE_LIBSENTENCEPIECE, peer mode leaves ok false and the program ends with
    // status 1.
    if (peer) ok = p.Load(kestrune::bench::SharedData("marian-opus-mt-en-mg-source.spm")).ok();
#endif
    // The tokenizer is loaded in both modes; its result decides ok only when peer is false.
    auto t = draventa::tokenizers::sentencepiece::NewFromModelFolder(folder, false);
    if (!peer) ok = t.ok();
    (void)t;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A failed load ends with status 1 and prints no timing line.
    if (!ok) return 1;
    std::printf("%s load: %.1f ms, peak RSS %ld KiB (before %ld KiB), RSS after %ld KiB\n",
                peer ? "libsentencepiece" : "sentence-piece", ms, kestrune::bench::PeakRSSKiB(), before,
                kestrune::bench::CurrentRSSKiB());
    return 0;
  }
  // Without the flag, the program runs as an ordinary Google Benchmark binary.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
