// The vector 32-bit GELU against the plain form over every 32-bit input (about a minute on one
// core): the counter "differ" must be 0. Run by hand after a change to the vector form or to the
// C library's tanh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mirel/mat/matfuncs/matfuncs.h"

namespace {

namespace mf = mirel::mat::matfuncs;

void BM_GELU32_EveryInput(benchmark::State& state) {
  if (!(mf::HasAVX2() && mf::HasFMA())) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<float> x(kBlock), got(kBlock), want(kBlock);
  double differ = 0;
  for (auto _ : state) {
    differ = 0;
    for (std::uint64_t start = 0; start < (std::uint64_t{1} << 32); start += kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        const auto bits = static_cast<std::uint32_t>(start + i);
        std::memcpy(&x[i], &bits, sizeof bits);
      }
      mf::GELUAVX32(x, got);
      mf::GELUScalar32(x, want);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
        if (!both_nan && std::memcmp(&got[i], &want[i], sizeof(float)) != 0) ++differ;
      }
    }
  }
  state.counters["differ"] = differ;
}

BENCHMARK(BM_GELU32_EveryInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
