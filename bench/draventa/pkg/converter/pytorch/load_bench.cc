// Loading a checkpoint into a ParamsProvider: wall time per load and the process's peak resident
// memory. The checkpoint is named by KESTRUNE_CHECKPOINT; run_load_bench.sh makes a BERT-shaped
// one (6 layers, 384 wide, 30,522 words, about 90 MB) and times torch.load on it in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "draventa/pkg/converter/bert/params.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"

namespace draventa::converter::pytorch {
namespace {

double PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

template <typename T>
void BM_Load(benchmark::State& state) {
  const char* path = std::getenv("KESTRUNE_CHECKPOINT");
  if (path == nullptr) {
    state.SkipWithError("set KESTRUNE_CHECKPOINT to a checkpoint file");
    return;
  }
  struct stat st{};
  if (stat(path, &st) != 0) {
    state.SkipWithError("checkpoint not found");
    return;
  }
  size_t entries = 0;
  for (auto _ : state) {
    ParamsProvider<T> p;
    p.WithNameMapping(bert::FixBertParamsName).WithPreProcessing([](ParamsProvider<T>& self) {
      return bert::FixBertEncoderSelfAttention(self, 6, 12);
    });
    common::Status s = p.Load(path);
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    entries = p.size();
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_rss_MB"] = PeakRssBytes() / 1e6;
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  state.counters["peak_over_file"] = PeakRssBytes() / static_cast<double>(st.st_size);
}

BENCHMARK(BM_Load<float>)->Name("LoadFloat32")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Load<double>)->Name("LoadFloat64")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace draventa::converter::pytorch

BENCHMARK_MAIN();
