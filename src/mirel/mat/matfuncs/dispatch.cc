// Processor feature detection, the routine slots and their start-up binding, and the list drivers
// of the exponential and logarithm.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/fatal.h"
#include "common/strings.h"
#include "mirel/mat/matfuncs/avx512_entry.h"
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/matfuncs.h"

namespace mirel::mat::matfuncs {
namespace {

struct Features {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512 = false;  // F, DQ, BW and VL with the OS saving opmask and ZMM state
};

void Cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]) {
  std::uint32_t a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}

// XCR0 through XGETBV (only called when CPUID reports OSXSAVE).
std::uint64_t Xgetbv0() {
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Features Detect() {
  Features f;
  std::uint32_t r[4];
  Cpuid(0, 0, r);
  const std::uint32_t max_leaf = r[0];
  if (max_leaf < 1) return f;
  Cpuid(1, 0, r);
  const std::uint32_t ecx1 = r[2];
  bool os_ymm = false;
  if (ecx1 & (1u << 27)) {  // OSXSAVE
    const std::uint64_t xcr0 = Xgetbv0();
    os_ymm = (xcr0 & 0x6) == 0x6;  // SSE and AVX state saved
  }
  f.avx = (ecx1 & (1u << 28)) && os_ymm;
  f.fma = (ecx1 & (1u << 12)) != 0;
  if (max_leaf >= 7) {
    Cpuid(7, 0, r);
    f.avx2 = (r[1] & (1u << 5)) && os_ymm;
    // AVX-512 F (bit 16), DQ (17), BW (30), VL (31); XCR0 must show SSE and AVX state (bits 1, 2),
    // the opmask registers (5) and both halves of the 512-bit register file (6, 7).
    constexpr std::uint32_t kAvx512Bits = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    const bool os_zmm = (ecx1 & (1u << 27)) && (Xgetbv0() & 0xE6) == 0xE6;
    f.avx512 = os_zmm && (r[1] & kAvx512Bits) == kAvx512Bits;
  }
  return f;
}

// Constant-initialized, then set once by the start-up hook below.
Features features;

}  // namespace

namespace internal {

Slots slots = {
    AddSSE32,     AddSSE64,     SubSSE32,         SubSSE64,      DivSSE32,      DivSSE64,
    SumSSE32,     SumSSE64,     AddConstSSE32,    AddConstSSE64, MulConstSSE32, MulConstSSE64,
    DotProdSSE32, DotProdSSE64, DotProdRowsSSE32, MulNTSSE32,    MulNTSSE64,
};

namespace {

// Runs before the ordinary static initializers of the program (priority 101), so every user of a
// slot sees the final binding. It lives in the same object file as `slots`, which every entry point
// refers to, so the linker cannot drop it.
__attribute__((constructor(101))) void BindSlots() {
  features = Detect();
  if (features.avx) {
    slots.add32 = AddAVX32;
    slots.add64 = AddAVX64;
    slots.sub32 = SubAVX32;
    slots.sub64 = SubAVX64;
    slots.div32 = DivAVX32;
    slots.div64 = DivAVX64;
    slots.sum32 = SumAVX32;
    slots.sum64 = SumAVX64;
  }
  if (features.avx2) {
    slots.add_const32 = AddConstAVX32;
    slots.add_const64 = AddConstAVX64;
    slots.mul_const32 = MulConstAVX32;
    slots.mul_const64 = MulConstAVX64;
  }
  if (features.avx && features.fma) {
    slots.dot_prod32 = DotProdAVX32;
    slots.dot_prod64 = DotProdAVX64;
    slots.dot_prod_rows32 = DotProdRowsAVX32;
    slots.mul_nt32 = MulNTAVX32;
    slots.mul_nt64 = MulNTAVX64;
  }
  if (features.avx512 && features.fma) {
    slots.mul_nt32 = MulNTAVX51232;
    slots.mul_nt64 = MulNTAVX51264;
  }
}

}  // namespace
}  // namespace internal

bool HasAVX() { return features.avx; }
bool HasAVX2() { return features.avx2; }
bool HasAVX512() { return features.avx512; }
bool HasFMA() { return features.fma; }

void* MulNTScratch(std::size_t bytes) {
  // Grows to the largest request the thread has made (a few rows of A) and lives until the
  // thread ends.
  struct AlignedDelete {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  thread_local std::unique_ptr<std::byte[], AlignedDelete> buffer;
  thread_local std::size_t capacity = 0;
  if (bytes > capacity) {
    buffer.reset();
    capacity = 0;
    buffer.reset(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{64})));
    capacity = bytes;
  }
  return buffer.get();
}

namespace {

// Stops the program before anything is written when the output list is shorter than the input.
template <typename T>
void CheckOutput(std::size_t n, std::span<T> y) {
  if (y.size() < n) {
    common::Panic(common::Sprintf(
        "matfuncs: output list of length %zu is shorter than the input's %zu", y.size(), n));
  }
}

}  // namespace

void Exp32(std::span<const float> x, std::span<float> y) {
  internal::Exp32With(features.avx2, x, y);
}
void Log32(std::span<const float> x, std::span<float> y) {
  internal::Log32With(features.avx2, x, y);
}

void internal::Exp32With(bool avx2, std::span<const float> x, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  const std::size_t width = avx2 ? 8 : 4;
  const std::size_t full = n - n % width;
  const float* xp = x.data();
  float* yp = y.data();
  if (avx2) {
    for (std::size_t i = 0; i < full; i += 8) ExpAVX32(xp + i, yp + i);
  } else {
    for (std::size_t i = 0; i < full; i += 4) ExpSSE32(xp + i, yp + i);
  }
  for (std::size_t i = full; i < n; ++i) {
    yp[i] = static_cast<float>(std::exp(static_cast<double>(xp[i])));
  }
}

void internal::Log32With(bool avx2, std::span<const float> x, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  const std::size_t width = avx2 ? 8 : 4;
  const std::size_t full = n - n % width;
  const float* xp = x.data();
  float* yp = y.data();
  for (std::size_t i = 0; i < full; i += width) {
    // Keep this block's inputs: y may be x, and the zeros must still be seen after the block.
    float in[8];
    std::memcpy(in, xp + i, width * sizeof(float));
    if (avx2) {
      LogAVX32(in, yp + i);
    } else {
      LogSSE32(in, yp + i);
    }
    for (std::size_t j = 0; j < width; ++j) {
      if (in[j] == 0) yp[i + j] = -HUGE_VALF;
    }
  }
  for (std::size_t i = full; i < n; ++i) {
    yp[i] = static_cast<float>(std::log(static_cast<double>(xp[i])));
  }
}

double GELU64(double v) {
  return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
}

namespace {
float GELUExact32(float v) { return static_cast<float>(GELU64(v)); }
}  // namespace

void GELUScalar32(std::span<const float> x, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  for (std::size_t i = 0; i < n; ++i) y[i] = GELUExact32(x[i]);
}

void GELUAVX32(std::span<const float> x, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  avx::GELU32(x.data(), y.data(), n, GELUExact32);
}

void GELUAVX51232(std::span<const float> x, std::span<float> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  avx512::GELU32(x.data(), y.data(), n, GELUExact32);
}

void GELU32(std::span<const float> x, std::span<float> y) {
  if (features.avx512 && features.fma) {
    GELUAVX51232(x, y);
  } else if (features.avx2 && features.fma) {
    GELUAVX32(x, y);
  } else {
    GELUScalar32(x, y);
  }
}

void Exp64(std::span<const double> x, std::span<double> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void Log64(std::span<const double> x, std::span<double> y) {
  const std::size_t n = x.size();
  if (n == 0) return;
  CheckOutput(n, y);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::log(x[i]);
}

}  // namespace mirel::mat::matfuncs
