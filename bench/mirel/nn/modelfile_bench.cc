// Writing and loading a model file of about 90 MB of 32-bit parameters (the size of a 6-layer,
// 384-wide encoder with a 30522-row token table).
//
//   mirel_nn_modelfile_bench                 Google Benchmark runs of DumpToFile and LoadFromFile
//   mirel_nn_modelfile_bench write FILE      writes the model once, prints the time
//   mirel_nn_modelfile_bench load FILE       loads it once, prints the time and the peak resident
//                                            memory of the process (VmHWM) against the file size
// bench/mirel/nn/modelfile.sh runs the last two beside `cat FILE > /dev/null`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mirel/nn/activation/activation.h"
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"
#include "mirel/nn/embedding/embedding.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/modelfile.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"

namespace mirel::nn {

// Fields passes each member with its name to the visitor a, and the same template serves any
// visitor type A.
class BenchModel final : public Model {
 public:
  nn::Module Module;
  std::shared_ptr<embedding::Model> Tokens;
  std::vector<std::shared_ptr<attention::multiheadattention::Model>> Attention;
  std::vector<ModuleList<StandardModel>> FeedForward;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Tokens", Tokens);
    a("Attention", Attention);
    a("FeedForward", FeedForward);
  }
};

namespace {

std::shared_ptr<BenchModel> Build() {
  constexpr int kHidden = 384;
  auto m = std::make_shared<BenchModel>();
  // The token table alone is 30522 x 384 = 11,720,448 floats, about 46.9 MB at 4 bytes each.
  m->Tokens = embedding::New<float>(30522, kHidden);
  for (int layer = 0; layer < 6; ++layer) {
    m->Attention.push_back(attention::multiheadattention::New<float>(kHidden, 12, false, false));
    // Per layer: 384 -> 1536, GELU, 1536 -> 384, then a layer norm with epsilon 1e-5.
    m->FeedForward.push_back(ModuleList<StandardModel>({linear::New<float>(kHidden, 4 * kHidden),
                                                         activation::New(activation::GELU),
                                                         linear::New<float>(4 * kHidden, kHidden),
                                                         normalization::layernorm::New<float>(kHidden, 1e-5)}));
  }
  return m;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the VmHWM line of /proc/self/status. stol skips the blanks after the six-character prefix
// and stops at the unit, which is kB. Returns -1 when no such line is read.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int WriteOnce(const std::string& path) {
  auto model = Build();
  // Only DumpToFile is timed, not Build.
  const auto start = std::chrono::steady_clock::now();
  auto s = DumpToFile(*model, path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    std::fprintf(stderr, "write: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("write %s: %.1f ms, %.1f MB\n", path.c_str(), Seconds(elapsed) * 1e3,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  return 0;
}

int LoadOnce(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  auto loaded = LoadFromFile<BenchModel>(path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!loaded.ok()) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    return 1;
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  // This is the peak of the whole process. In load mode nothing else is built beforehand, so the
  // ratio measures the load.
  const double peak_mb = static_cast<double>(PeakRssKiB()) / 1024;
  std::printf("load %s: %.1f ms, peak RSS %.1f MiB = %.3f x file size (%.1f MiB), %zu rows\n", path.c_str(),
              Seconds(elapsed) * 1e3, peak_mb, peak_mb / file_mb, file_mb, (*loaded)->Tokens->Weights.size());
  return 0;
}

std::string TempPath() {
  // The process id in the name keeps runs that overlap from writing the same file.
  return (std::filesystem::temp_directory_path() / ("mirel_bench_" + std::to_string(::getpid()) + ".bin")).string();
}

void BM_DumpToFile(benchmark::State& state) {
  auto model = Build();
  const std::string path = TempPath();
  for (auto _ : state) {
    auto s = DumpToFile(*model, path);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DumpToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadFromFile(benchmark::State& state) {
  const std::string path = TempPath();
  // The file is written once before timing, so only LoadFromFile is measured.
  if (!DumpToFile(*Build(), path).ok()) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = LoadFromFile<BenchModel>(path);
    if (!loaded.ok()) state.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace mirel::nn

int main(int argc, char** argv) {
  // Only exactly two arguments after the program name select a one-shot mode. Anything else is
  // handed to Google Benchmark.
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return mirel::nn::WriteOnce(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return mirel::nn::LoadOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
