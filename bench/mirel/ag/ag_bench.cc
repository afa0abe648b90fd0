// Costs of the operator graph: per-node overhead of beside-the-caller and inline nodes, and the
// throughput of many independent affine nodes on the worker pool against one thread.
//
// Run: build-release/bench/mirel/ag/mirel_ag_bench
// The "us_per_node" counters give microseconds per node; "speedup" of BM_AffinePool is the best
// time of the one-thread loop (measured in the same run) divided by the pool's best, and that of
// BM_AffineThreads the same for plain threads (the speed-up the machine allows at that moment).
// BM_SentenceRowAffine and BM_SentenceAffineNodes compare one sentence of 25 tokens through a
// 1536 x 384 weight as one RowAffine node (one matrix, one row per token) and as 25 Affine nodes
// (one column per token); BM_SentenceMulNT is the bare product of the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "mirel/ag/ag.h"
#include "mirel/mat/dense.h"

namespace mirel::ag {
namespace {

constexpr int kChain = 100000;
constexpr int kAffines = 1000;
constexpr int kDim = 384;

void ReportPerNode(benchmark::State& state, int nodes) {
  state.counters["us_per_node"] = benchmark::Counter(
      static_cast<double>(nodes) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chain of 1x1 additions, each computed beside the caller and waiting on the one before.
void BM_BesideChain(benchmark::State& state) {
  const TensorPtr one = mat::Scalar<float>(1.0f);
  for (auto _ : state) {
    TensorPtr x = mat::Scalar<float>(0.0f);
    for (int i = 0; i < kChain; ++i) x = Add(x, one);
    benchmark::DoNotOptimize(x->Item());
  }
  ReportPerNode(state, kChain);
}
// The chains keep 100,000 nodes alive: the first pass mostly measures the heap growing (page
// faults are costly on virtual machines), which every later pass reuses; so warm up first.
BENCHMARK(BM_BesideChain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

// The same chain with an inline operation (scalar addition).
void BM_InlineChain(benchmark::State& state) {
  const TensorPtr one = mat::Scalar<float>(1.0f);
  for (auto _ : state) {
    TensorPtr x = mat::Scalar<float>(0.0f);
    for (int i = 0; i < kChain; ++i) x = AddScalar(x, one);
    benchmark::DoNotOptimize(x->Item());
  }
  ReportPerNode(state, kChain);
}
BENCHMARK(BM_InlineChain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(2);

struct AffineInputs {
  AffineInputs() {
    std::vector<float> wv(kDim * kDim);
    for (std::size_t i = 0; i < wv.size(); ++i)
      wv[i] = static_cast<float>((i * 7919) % 101) / 101.0f - 0.5f;
    w = mat::NewDense<float>(mat::WithShape(kDim, kDim), mat::WithBacking(std::move(wv)));
    b = mat::NewDense<float>(mat::WithShape(kDim, 1));
    for (int k = 0; k < kAffines; ++k) {
      std::vector<float> xv(kDim);
      for (int i = 0; i < kDim; ++i) xv[i] = static_cast<float>((i + k) % 13) / 13.0f;
      xs.push_back(mat::NewDense<float>(mat::WithBacking(std::move(xv))));
    }
  }
  mat::MatrixPtr w;
  mat::MatrixPtr b;
  std::vector<mat::MatrixPtr> xs;
};

const AffineInputs& Inputs() {
  static const AffineInputs inputs;
  return inputs;
}

double SerialSeconds() {
  const AffineInputs& in = Inputs();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& x : in.xs) {
    mat::MatrixPtr y = in.w->Mul(*x);
    y->AddInPlace(*in.b);
    benchmark::DoNotOptimize(y);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 1,000 products one after the other on this thread.
void BM_AffineSerial(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SerialSeconds());
}
BENCHMARK(BM_AffineSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 independent Affine nodes made from one thread; the pool computes them.
void BM_AffinePool(benchmark::State& state) {
  const AffineInputs& in = Inputs();
  double best_serial = 1e30;
  double best_pool = 1e30;
  std::vector<TensorPtr> ys(kAffines);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kAffines; ++k) ys[k] = Affine(in.b, in.w, in.xs[k]);
    for (const auto& y : ys) benchmark::DoNotOptimize(y->Value());
    best_pool = std::min(
        best_pool, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    best_serial = std::min(best_serial, SerialSeconds());
    state.ResumeTiming();
  }
  state.counters["speedup"] = best_serial / best_pool;
  state.counters["usable_cores"] = UsableProcessors();
}
BENCHMARK(BM_AffinePool)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calibration: the same products split evenly over one plain thread per usable processor, without
// the graph. Its "speedup" is what the machine gives at the moment of the run (other load on the
// machine lowers it); BM_AffinePool should come close to it.
void BM_AffineThreads(benchmark::State& state) {
  const AffineInputs& in = Inputs();
  const int n = UsableProcessors();
  double best_serial = 1e30;
  double best_threads = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&in, t, n] {
        for (int k = t; k < kAffines; k += n) {
          mat::MatrixPtr y = in.w->Mul(*in.xs[k]);
          y->AddInPlace(*in.b);
          benchmark::DoNotOptimize(y);
        }
      });
    }
    for (auto& t : threads) t.join();
    best_threads =
        std::min(best_threads,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    best_serial = std::min(best_serial, SerialSeconds());
    state.ResumeTiming();
  }
  state.counters["speedup"] = best_serial / best_threads;
}
BENCHMARK(BM_AffineThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kTokens = 25;
constexpr int kWide = 1536;

struct SentenceInputs {
  SentenceInputs() {
    std::vector<float> wv(static_cast<std::size_t>(kWide) * kDim);
    for (std::size_t i = 0; i < wv.size(); ++i)
      wv[i] = static_cast<float>((i * 7919) % 101) / 101.0f - 0.5f;
    w = mat::NewDense<float>(mat::WithShape(kWide, kDim), mat::WithBacking(std::move(wv)));
    std::vector<float> bv(kWide);
    for (int i = 0; i < kWide; ++i) bv[i] = static_cast<float>(i % 7) / 7.0f;
    b = mat::NewDense<float>(mat::WithShape(kWide, 1), mat::WithBacking(std::move(bv)));
    std::vector<float> all;
    for (int k = 0; k < kTokens; ++k) {
      std::vector<float> xv(kDim);
      for (int i = 0; i < kDim; ++i) xv[i] = static_cast<float>((i + k) % 13) / 13.0f;
      all.insert(all.end(), xv.begin(), xv.end());
      xs.push_back(mat::NewDense<float>(mat::WithBacking(std::move(xv))));
    }
    x = mat::NewDense<float>(mat::WithShape(kTokens, kDim), mat::WithBacking(std::move(all)));
  }
  mat::MatrixPtr w;
  mat::MatrixPtr b;
  mat::MatrixPtr x;                    // kTokens x kDim, one row per token
  std::vector<mat::MatrixPtr> xs;      // the same tokens as kDim x 1 columns
};

const SentenceInputs& Sentence() {
  static const SentenceInputs inputs;
  return inputs;
}

void BM_SentenceRowAffine(benchmark::State& state) {
  const SentenceInputs& in = Sentence();
  for (auto _ : state) benchmark::DoNotOptimize(RowAffine(in.b, in.w, in.x)->Value());
}
BENCHMARK(BM_SentenceRowAffine)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SentenceAffineNodes(benchmark::State& state) {
  const SentenceInputs& in = Sentence();
  std::vector<TensorPtr> ys(kTokens);
  for (auto _ : state) {
    for (int k = 0; k < kTokens; ++k) ys[k] = Affine(in.b, in.w, in.xs[k]);
    for (const auto& y : ys) benchmark::DoNotOptimize(y->Value());
  }
}
BENCHMARK(BM_SentenceAffineNodes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SentenceMulNT(benchmark::State& state) {
  const SentenceInputs& in = Sentence();
  for (auto _ : state) benchmark::DoNotOptimize(mat::MulNT(*in.x, *in.w));
}
BENCHMARK(BM_SentenceMulNT)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mirel::ag

BENCHMARK_MAIN();
