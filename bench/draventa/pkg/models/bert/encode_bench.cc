// Sentence encoding (average pooling) with a converted model file at batch 1: the model folder is
// given by KESTRUNE_BERT_BENCH_DIR (bench/draventa/pkg/converter/bert/run_convert_bench.sh makes
// one, with the terms "w0", "w1", ...), the argument is the number of word pieces.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "draventa/pkg/models/bert/bert.h"
#include "mirel/nn/modelfile.h"

namespace {

namespace mb = draventa::models::bert;

void BM_EncodeAverage(benchmark::State& state) {
  const char* dir = std::getenv("KESTRUNE_BERT_BENCH_DIR");
  if (dir == nullptr || *dir == '\0') {
    state.SkipWithError("set KESTRUNE_BERT_BENCH_DIR to a converted model folder");
    return;
  }
  auto model =
      mirel::nn::LoadFromFile<mb::ModelForSequenceEncoding>(std::string(dir) + "/mirel_model.bin");
  if (!model.ok()) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  std::vector<std::string> pieces = {"[CLS]"};
  for (int i = 0; i + 2 < state.range(0); ++i) pieces.push_back("w" + std::to_string(i * 7));
  pieces.push_back("[SEP]");
  for (auto _ : state) {
    auto v = (*model)->Encode(pieces, mb::AveragePooling);
    benchmark::DoNotOptimize((*v)->Data());
  }
}
BENCHMARK(BM_EncodeAverage)
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
