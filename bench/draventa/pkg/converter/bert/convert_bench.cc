// Conversion of one model folder (given by KESTRUNE_BERT_BENCH_DIR; run_convert_bench.sh makes one
// shaped like a 6-layer, 384-wide BERT) into a 32-bit model file. Reports the wall time per
// conversion and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "draventa/pkg/converter/bert/bert.h"

namespace {

void BM_ConvertBert(benchmark::State& state) {
  const char* dir = std::getenv("KESTRUNE_BERT_BENCH_DIR");
  if (dir == nullptr || *dir == '\0') {
    state.SkipWithError("set KESTRUNE_BERT_BENCH_DIR to a model folder (see run_convert_bench.sh)");
    return;
  }
  for (auto _ : state) {
    common::Status s = draventa::converter::bert::Convert<float>(dir, /*overwrite=*/true);
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ConvertBert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
