// Costs of the dense-matrix operations on the shapes of a small BERT encoder (hidden size 384,
// intermediate size 1536): element-wise work on token vectors, softmax over attention rows,
// products, transposes, and the allocation of results.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "mirel/mat/dense.h"

namespace mirel::mat {
namespace {

// Fills rows*cols values from a uniform distribution on [-1, 1) with an mt19937 seeded by seed, so
// a given shape and seed yield the same values on every run. The size is computed in size_t so
// large shapes do not overflow int.
DensePtr<float> Random(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(static_cast<std::size_t>(rows) * cols);
  for (float& x : v) x = dist(gen);
  return NewDense<float>(WithShape(rows, cols), WithBacking(std::move(v)));
}

// Bytes are iterations times values times sizeof(float). For example, 1,000 iterations over 384
// values count 1,536,000 bytes.
void SetBytes(benchmark::State& state, std::size_t values) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values * sizeof(float)));
}

// Times only the allocation of an n x 1 result; no byte rate is set.
void BM_NewZeros(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(NewDense<float>(WithShape(n, 1)));
}
BENCHMARK(BM_NewZeros)->Arg(384)->Arg(1536);

void BM_Add(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Seeds 1 and 2 give the two operands different values.
  auto a = Random(n, 1, 1);
  auto b = Random(n, 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->Add(*b));
  SetBytes(state, n);
}
// 384 * 384 = 147,456 values, as large as a whole 384 x 384 weight held as one column.
BENCHMARK(BM_Add)->Arg(384)->Arg(1536)->Arg(384 * 384);

void BM_AddInPlace(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto a = Random(n, 1, 1);
  auto b = Random(n, 1, 2);
  // a takes b in on every iteration, so its values change across the run.
  for (auto _ : state) benchmark::DoNotOptimize(a->AddInPlace(*b));
  SetBytes(state, n);
}
BENCHMARK(BM_AddInPlace)->Arg(384)->Arg(1536);

void BM_Prod(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto a = Random(n, 1, 1);
  auto b = Random(n, 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->Prod(*b));
  SetBytes(state, n);
}
BENCHMARK(BM_Prod)->Arg(384)->Arg(1536);

void BM_ProdScalar(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto a = Random(n, 1, 1);
  for (auto _ : state) benchmark::DoNotOptimize(a->ProdScalar(0.125));
  SetBytes(state, n);
}
BENCHMARK(BM_ProdScalar)->Arg(384)->Arg(1536);

void BM_Softmax(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto a = Random(n, 1, 1);
  // The lengths 16, 128 and 512 are attention row lengths.
  for (auto _ : state) benchmark::DoNotOptimize(a->Softmax());
  SetBytes(state, n);
}
BENCHMARK(BM_Softmax)->Arg(16)->Arg(128)->Arg(512);

void BM_ApplyGelu(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto a = Random(n, 1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        a->Apply([](int, int, double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }));
  }
  SetBytes(state, n);
}
BENCHMARK(BM_ApplyGelu)->Arg(1536);

void BM_Transpose(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  const int c = static_cast<int>(state.range(1));
  auto a = Random(r, c, 1);
  for (auto _ : state) benchmark::DoNotOptimize(a->T());
  // Counts the r*c values of the matrix.
  SetBytes(state, static_cast<std::size_t>(r) * c);
}
BENCHMARK(BM_Transpose)->Args({384, 384})->Args({128, 384});

void BM_TransposeInPlace(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  const int c = static_cast<int>(state.range(1));
  auto a = Random(r, c, 1);
  // The same matrix is transposed again on every iteration, so each call starts from the previous
  // call's result.
  for (auto _ : state) benchmark::DoNotOptimize(a->TransposeInPlace());
  SetBytes(state, static_cast<std::size_t>(r) * c);
}
BENCHMARK(BM_TransposeInPlace)->Args({384, 384})->Args({128, 384});

// Matrix-vector product (one token through a linear layer), in GFLOP/s.
void BM_MulVector(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  auto a = Random(m, k, 1);
  auto x = Random(k, 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->Mul(*x));
  // Counts 2*m*k operations per product, one multiply and one add per weight; for 1536 x 384 that
  // is 1,179,648 per call. kIsIterationInvariantRate scales by iterations over time, and kIs1000
  // uses 1000 for the unit prefixes.
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * m * k, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MulVector)->Args({384, 384})->Args({1536, 384})->Args({384, 1536});

// Matrix-matrix product (a sequence of tokens, or attention scores), in GFLOP/s.
void BM_MulMatrix(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const int p = static_cast<int>(state.range(2));
  auto a = Random(m, k, 1);
  auto b = Random(k, p, 2);
  for (auto _ : state) benchmark::DoNotOptimize(a->Mul(*b));
  // Counts 2*m*k*p operations per product; for 128 x 384 by 384 x 384 that is 37,748,736 per call.
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * m * k * p, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
// The second shape gives 2*128*32*128 = 1,048,576 operations per call.
BENCHMARK(BM_MulMatrix)->Args({128, 384, 384})->Args({128, 32, 128});

}  // namespace
}  // namespace mirel::mat

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
