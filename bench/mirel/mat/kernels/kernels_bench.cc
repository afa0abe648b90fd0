// Dot products, 32-bit matrix-vector and matrix-matrix products through the engine's kernels, next to OpenBLAS
// (one thread) in the same run. Counters report GFLOP/s (2 flops per multiply-add).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace {

namespace mf = mirel::mat::matfuncs;

// Fills n floats drawn uniformly from [-1, 1) by an mt19937 seeded with seed. The same seed gives
// the same values on every run, and each benchmark passes a different seed (1 to 7) so that its
// operands differ from one another.
std::vector<float> Random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

// With kIsRate the library divides this total by the elapsed seconds. Example: a dot product of
// length 1536 is 3072 flops, so 1e6 iterations in one second report 3.072 GFLOP/s.
void SetFlops(benchmark::State& state, double flops_per_iter) {
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops_per_iter * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Returns true after marking the benchmark skipped when AVX or FMA is missing, and each caller
// returns at once. The GELU and AVX-512 benchmarks test AVX2 or AVX-512 themselves instead.
bool SkipWithoutAvx(benchmark::State& state) {
  if (mf::HasAVX() && mf::HasFMA()) return false;
  state.SkipWithError("no AVX/FMA on this processor");
  return true;
}

// ---- DotProd32 ----

void BM_DotProd32_AVX(benchmark::State& state) {
  // The check comes before the inputs are built, so a skipped run allocates nothing.
  if (SkipWithoutAvx(state)) return;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto a = Random(n, 1), b = Random(n, 2);
  // DoNotOptimize keeps the returned sum alive, so the call is not dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(mf::DotProdAVX32(a, b));
  // One multiply and one add per element: length 384 counts 768 flops.
  SetFlops(state, 2.0 * n);
}

// The SSE form runs without a feature check.
void BM_DotProd32_SSE(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto a = Random(n, 1), b = Random(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(mf::DotProdSSE32(a, b));
  SetFlops(state, 2.0 * n);
}

void BM_DotProd32_OpenBLAS(benchmark::State& state) {
  // One thread, so the comparison is core against core.
  openblas_set_num_threads(1);
  // The CBLAS interface takes int lengths.
  const auto n = static_cast<int>(state.range(0));
  const auto a = Random(n, 1), b = Random(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(cblas_sdot(n, a.data(), 1, b.data(), 1));
  SetFlops(state, 2.0 * n);
}

// The lengths 384 and 1536 are widths that appear in the matrix shapes below.
BENCHMARK(BM_DotProd32_AVX)->Arg(384)->Arg(1536);
BENCHMARK(BM_DotProd32_SSE)->Arg(384)->Arg(1536);
BENCHMARK(BM_DotProd32_OpenBLAS)->Arg(384)->Arg(1536);

// ---- Matrix (m x k, row-major) times vector (k) ----

struct Gemv {
  std::size_t m, k;
  std::vector<float> a, x, y;
  // The members are initialised in declaration order, so m and k are set before a and x use them.
  // y starts as m zeros.
  explicit Gemv(benchmark::State& state)
      : m(static_cast<std::size_t>(state.range(0))),
        k(static_cast<std::size_t>(state.range(1))),
        a(Random(m * k, 3)),
        x(Random(k, 4)),
        y(m) {}
  // Example: 1536 x 384 gives 1,179,648 flops per product.
  double Flops() const { return 2.0 * static_cast<double>(m) * static_cast<double>(k); }
};

// Several rows per pass (the kernel behind the engine's 32-bit matrix-vector product).
void BM_Gemv32_Rows_AVX(benchmark::State& state) {
  if (SkipWithoutAvx(state)) return;
  Gemv g(state);
  for (auto _ : state) {
    mf::DotProdRowsAVX32(g.m, g.k, g.a.data(), g.k, g.x.data(), g.y.data());
    // ClobberMemory makes the stores to y count as observed, so the kernel's work is not
    // discarded.
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

void BM_Gemv32_Rows_SSE(benchmark::State& state) {
  Gemv g(state);
  for (auto _ : state) {
    mf::DotProdRowsSSE32(g.m, g.k, g.a.data(), g.k, g.x.data(), g.y.data());
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

// One dot product per row, row after row.
void BM_Gemv32_DotPerRow_AVX(benchmark::State& state) {
  if (SkipWithoutAvx(state)) return;
  Gemv g(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < g.m; ++i) {
      // Row i of the packed a starts i * k floats in, and the braces pair that pointer with the
      // length k.
      g.y[i] = mf::DotProdAVX32({g.a.data() + i * g.k, g.k}, g.x);
    }
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

void BM_Gemv32_OpenBLAS(benchmark::State& state) {
  openblas_set_num_threads(1);
  Gemv g(state);
  const int m = static_cast<int>(g.m), k = static_cast<int>(g.k);
  for (auto _ : state) {
    // Alpha 1 and beta 0 overwrite y rather than add to it. The row stride k matches the packed
    // row-major a.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, k, 1.0f, g.a.data(), k, g.x.data(), 1, 0.0f,
                g.y.data(), 1);
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

// The engine's product of a 32-bit Dense by a column vector (allocates its result), with the
// form chosen at start-up (AVX on a processor with AVX and FMA) and, for comparison, with the
// row kernel's slot bound to the SSE form for the length of the benchmark.
void MulDense(benchmark::State& state, Gemv& g) {
  // The copies of g.a and g.x leave the Gemv's vectors intact. a is m x k, and x is a k x 1
  // column.
  auto a = std::make_shared<mirel::mat::Dense<float>>(
      mirel::mat::float_::List<float>(std::vector<float>(g.a)), static_cast<int>(g.m),
      static_cast<int>(g.k));
  auto x = std::make_shared<mirel::mat::Dense<float>>(
      mirel::mat::float_::List<float>(std::vector<float>(g.x)), static_cast<int>(g.k), 1);
  // The result is allocated inside the timed loop, so its cost is part of each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(a->Mul(*x));
  SetFlops(state, g.Flops());
}

void BM_Mul32_Dense(benchmark::State& state) {
  Gemv g(state);
  // Any slot value other than the AVX row kernel is labelled SSE.
  state.SetLabel(mf::internal::slots.dot_prod_rows32 == mf::DotProdRowsAVX32 ? "AVX" : "SSE");
  MulDense(state, g);
}

void BM_Mul32_Dense_SSE(benchmark::State& state) {
  Gemv g(state);
  // The old slot value is kept so that benchmarks run later in the same process see the form
  // chosen at start-up. MulDense has no early return, so the restore is always reached.
  const auto saved = mf::internal::slots.dot_prod_rows32;
  mf::internal::slots.dot_prod_rows32 = mf::DotProdRowsSSE32;
  MulDense(state, g);
  mf::internal::slots.dot_prod_rows32 = saved;
}

// Appended to each registration below: m x k of 384 x 384 and 1536 x 384.
#define GEMV_SIZES ->Args({384, 384})->Args({1536, 384})
BENCHMARK(BM_Gemv32_Rows_AVX) GEMV_SIZES;
BENCHMARK(BM_Gemv32_Rows_SSE) GEMV_SIZES;
BENCHMARK(BM_Gemv32_DotPerRow_AVX) GEMV_SIZES;
BENCHMARK(BM_Gemv32_OpenBLAS) GEMV_SIZES;
BENCHMARK(BM_Mul32_Dense) GEMV_SIZES;
BENCHMARK(BM_Mul32_Dense_SSE) GEMV_SIZES;

// ---- Matrix (n x k) times the transpose of a matrix (m x k), both row-major ----

struct Gemm {
  std::size_t n, m, k;
  std::vector<float> a, b, c;
  // The ranges are read as n, m, k. c holds the n x m product.
  explicit Gemm(benchmark::State& state)
      : n(static_cast<std::size_t>(state.range(0))),
        m(static_cast<std::size_t>(state.range(1))),
        k(static_cast<std::size_t>(state.range(2))),
        a(Random(n * k, 5)),
        b(Random(m * k, 6)),
        c(n * m) {}
  // Example: 25 x 1536 x 384 gives 29,491,200 flops.
  double Flops() const {
    return 2.0 * static_cast<double>(n) * static_cast<double>(m) * static_cast<double>(k);
  }
};

void BM_MulNT32_AVX(benchmark::State& state) {
  if (SkipWithoutAvx(state)) return;
  Gemm g(state);
  for (auto _ : state) {
    // The strides k, k and m are the row lengths of the packed A, B and C.
    mf::MulNTAVX32(g.n, g.m, g.k, g.a.data(), g.k, g.b.data(), g.k, g.c.data(), g.m);
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

void BM_MulNT32_AVX512(benchmark::State& state) {
  if (!mf::HasAVX512() || !mf::HasFMA()) {
    state.SkipWithError("no AVX-512/FMA on this processor");
    return;
  }
  Gemm g(state);
  for (auto _ : state) {
    mf::MulNTAVX51232(g.n, g.m, g.k, g.a.data(), g.k, g.b.data(), g.k, g.c.data(), g.m);
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

// The weights as a model reads them: once per product, from memory. B cycles through copies that
// together exceed the last-level cache (about 96 MiB).
void BM_MulNT32_AVX512_Cold(benchmark::State& state) {
  if (!mf::HasAVX512() || !mf::HasFMA()) {
    state.SkipWithError("no AVX-512/FMA on this processor");
    return;
  }
  Gemm g(state);
  const std::size_t size = g.m * g.k;
  // One copy more than the whole number that fit in 96 MiB, so the total always exceeds it.
  // Example: B of 384 x 384 floats is 589,824 bytes, and 100,663,296 / 589,824 = 170, so 171
  // copies. For 1024 x 1024 (4 MiB) it is 25.
  const std::size_t copies = (std::size_t{96} << 20) / (size * sizeof(float)) + 1;
  std::vector<float> bs(copies * size);
  // Every copy holds the same values, so each product reads equal data from a different place.
  for (std::size_t i = 0; i < copies; ++i) std::copy(g.b.begin(), g.b.end(), bs.begin() + i * size);
  std::size_t next = 0;
  for (auto _ : state) {
    mf::MulNTAVX51232(g.n, g.m, g.k, g.a.data(), g.k, bs.data() + next * size, g.k, g.c.data(),
                      g.m);
    // Round robin: each iteration reads the next copy and wraps to 0 after the last, so a copy is
    // not touched again until all the others have been.
    next = next + 1 == copies ? 0 : next + 1;
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

void BM_MulNT32_SSE(benchmark::State& state) {
  Gemm g(state);
  for (auto _ : state) {
    mf::MulNTSSE32(g.n, g.m, g.k, g.a.data(), g.k, g.b.data(), g.k, g.c.data(), g.m);
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

// Today's road: one row-kernel pass over B per row of A.
void BM_MulNT32_RowsPerRow_AVX(benchmark::State& state) {
  if (SkipWithoutAvx(state)) return;
  Gemm g(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < g.n; ++i) {
      // B acts as the m x k matrix and row i of A as the vector, so row i of C gets the m dot
      // products and the loop builds A times B transposed.
      mf::DotProdRowsAVX32(g.m, g.k, g.b.data(), g.k, g.a.data() + i * g.k, g.c.data() + i * g.m);
    }
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

void BM_MulNT32_OpenBLAS(benchmark::State& state) {
  openblas_set_num_threads(1);
  Gemm g(state);
  const int n = static_cast<int>(g.n), m = static_cast<int>(g.m), k = static_cast<int>(g.k);
  for (auto _ : state) {
    // NoTrans on A and Trans on B give A times B transposed. ldb is k because B is stored
    // row-major as m x k.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, m, k, 1.0f, g.a.data(), k,
                g.b.data(), k, 0.0f, g.c.data(), m);
    benchmark::ClobberMemory();
  }
  SetFlops(state, g.Flops());
}

// The encoder's shapes for a sentence of 25 tokens: the linear layers (384 -> 384, 384 -> 1536,
// 1536 -> 384, one head's 384 -> 64) and one head's attention scores and weighted values; then
// a short and a long sentence.
#define GEMM_SIZES                                                                          \
  ->Args({25, 384, 384})->Args({25, 1536, 384})->Args({25, 384, 1536})->Args({25, 64, 384}) \
      ->Args({25, 25, 64})->Args({25, 64, 25})->Args({10, 1536, 384})->Args({60, 384, 1536}) \
      ->Args({27, 768, 768})->Args({27, 3072, 768})->Args({27, 768, 3072})->Args({4, 768, 768}) \
      ->Args({1, 768, 768})->Args({8, 768, 768})->Args({12, 768, 768})->Args({16, 768, 768})->Args({27, 32, 384})->Args({27, 384, 384})->Args({27, 1536, 384})->Args({27, 384, 1536})
BENCHMARK(BM_MulNT32_AVX) GEMM_SIZES;
BENCHMARK(BM_MulNT32_AVX512) GEMM_SIZES;
// These shapes differ from the warm set above.
BENCHMARK(BM_MulNT32_AVX512_Cold)
    ->Args({27, 384, 384})->Args({20, 1536, 384})->Args({24, 384, 1536})->Args({27, 32, 384})
    ->Args({4, 1024, 1024})->Args({1, 1024, 1024});
BENCHMARK(BM_MulNT32_SSE) GEMM_SIZES;
BENCHMARK(BM_MulNT32_RowsPerRow_AVX) GEMM_SIZES;
BENCHMARK(BM_MulNT32_OpenBLAS) GEMM_SIZES;

// ---- GELU of a 32-bit list (one 25 x 1536 activation) ----

std::vector<float> GeluInputs(std::size_t n) {
  // Scaling the [-1, 1) draws by 4 moves them into [-4, 4).
  std::vector<float> x = Random(n, 7);
  for (float& v : x) v *= 4;  // [-4, 4]
  return x;
}

void BM_GELU32_AVX(benchmark::State& state) {
  if (!(mf::HasAVX2() && mf::HasFMA())) {
    state.SkipWithError("no AVX2/FMA on this processor");
    return;
  }
  const auto x = GeluInputs(static_cast<std::size_t>(state.range(0)));
  std::vector<float> y(x.size());
  for (auto _ : state) {
    mf::GELUAVX32(x, y);
    benchmark::ClobberMemory();
  }
  // Items per second count single values, here iterations times 38,400.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GELU32_AVX512(benchmark::State& state) {
  if (!(mf::HasAVX512() && mf::HasFMA())) {
    state.SkipWithError("no AVX-512/FMA on this processor");
    return;
  }
  const auto x = GeluInputs(static_cast<std::size_t>(state.range(0)));
  std::vector<float> y(x.size());
  for (auto _ : state) {
    mf::GELUAVX51232(x, y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GELU32_Scalar(benchmark::State& state) {
  const auto x = GeluInputs(static_cast<std::size_t>(state.range(0)));
  std::vector<float> y(x.size());
  for (auto _ : state) {
    mf::GELUScalar32(x, y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The general road: the matrix's Apply with a callback per value.
void BM_GELU32_DenseApply(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  auto a = std::make_shared<mirel::mat::Dense<float>>(
      mirel::mat::float_::List<float>(GeluInputs(static_cast<std::size_t>(n))), 1, n);
  // The callback gets the row, the column and the value as a double, so each float is widened and
  // goes through one call per value.
  const mirel::mat::ApplyFunc f = [](int, int, double v) { return mf::GELU64(v); };
  for (auto _ : state) benchmark::DoNotOptimize(a->Apply(f));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// 25 x 1536 = 38,400 values, one activation.
BENCHMARK(BM_GELU32_AVX)->Arg(25 * 1536);
BENCHMARK(BM_GELU32_AVX512)->Arg(25 * 1536);
BENCHMARK(BM_GELU32_Scalar)->Arg(25 * 1536);
BENCHMARK(BM_GELU32_DenseApply)->Arg(25 * 1536);

}  // namespace

BENCHMARK_MAIN();
