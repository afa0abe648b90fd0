// The vector 32-bit GELU forms against the plain form over every 32-bit input (about a minute on
// one core each): the counter "differ" must be 0. Argument 0 is the AVX form, 1 the AVX-512 form. Run by hand after a change to the vector form or to the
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
  const bool avx512 = state.range(0) == 1;
  if (avx512 ? !(mf::HasAVX512() && mf::HasFMA()) : !(mf::HasAVX2() && mf::HasFMA())) {
    state.SkipWithError("form not supported on this processor");
    return;
  }
  const auto form = avx512 ? mf::GELUAVX51232 : mf::GELUAVX32;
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
      form(x, got);
      mf::GELUScalar32(x, want);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
        if (!both_nan && std::memcmp(&got[i], &want[i], sizeof(float)) != 0) ++differ;
      }
    }
  }
  state.counters["differ"] = differ;
}

BENCHMARK(BM_GELU32_EveryInput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
