// AVX forms of the element-wise kernels and the sums (compiled with -mavx).
#include "mirel/mat/matfuncs/avx_common.h"
#include "mirel/mat/matfuncs/avx_entry.h"
#include "mirel/mat/matfuncs/order.h"

namespace mirel::mat::matfuncs {
namespace {

// y_i = x1_i op x2_i: 16 registers at a time, then one register, then single values.
template <typename T, typename Op>
void Binary(const T* x1, const T* x2, T* y, std::size_t n) {
  using R = Avx<T>;
  // L is the number of elements of T in one register.
  constexpr std::size_t L = R::kLanes;
  std::size_t i = 0;
  // i never exceeds n, so n - i cannot wrap; with n = 17L + 1, the block loop runs once, the
  // single-register loop once and the scalar loop once.
  for (; n - i >= 16 * L; i += 16 * L) {
    // All 16 results in a block are computed before any of them is stored.
    typename R::V v[16];
    for (std::size_t r = 0; r < 16; ++r) {
      v[r] = Op::template Vec<R>(R::LoadU(x1 + i + r * L), R::LoadU(x2 + i + r * L));
    }
    for (std::size_t r = 0; r < 16; ++r) R::StoreU(y + i + r * L, v[r]);
  }
  for (; n - i >= L; i += L) {
    R::StoreU(y + i, Op::template Vec<R>(R::LoadU(x1 + i), R::LoadU(x2 + i)));
  }
  for (; i < n; ++i) y[i] = Op::Scalar(x1[i], x2[i]);
}

template <typename T>
T Sum(const T* x, std::size_t n) {
  using R = Avx<T>;
  constexpr std::size_t L = R::kLanes;
  // Two accumulators take alternating registers up to block_end; registers from there to reg_end
  // go to a alone, and the last n mod L values go to the scalar t. With unaligned loads
  // throughout, the order of additions depends only on n.
  typename R::V a = R::Zero(), b = R::Zero();
  const std::size_t regs = n / L;
  const std::size_t block_end = BlockRegisters(regs) * L;
  const std::size_t reg_end = regs * L;
  std::size_t i = 0;
  for (; i + 4 * L <= block_end; i += 4 * L) {
    a = R::Add(a, R::LoadU(x + i));
    b = R::Add(b, R::LoadU(x + i + L));
    a = R::Add(a, R::LoadU(x + i + 2 * L));
    b = R::Add(b, R::LoadU(x + i + 3 * L));
  }
  for (; i < block_end; i += 2 * L) {
    a = R::Add(a, R::LoadU(x + i));
    b = R::Add(b, R::LoadU(x + i + L));
  }
  for (; i < reg_end; i += L) a = R::Add(a, R::LoadU(x + i));
  T t = 0;
  for (; i < n; ++i) t += x[i];
  return R::Combine(R::Add(a, b), t);
}

}  // namespace

namespace avx {
// These entry points only fix the element type and operation of the templates above.
void Add32(const float* x1, const float* x2, float* y, std::size_t n) {
  Binary<float, AddOp>(x1, x2, y, n);
}
void Add64(const double* x1, const double* x2, double* y, std::size_t n) {
  Binary<double, AddOp>(x1, x2, y, n);
}
void Sub32(const float* x1, const float* x2, float* y, std::size_t n) {
  Binary<float, SubOp>(x1, x2, y, n);
}
void Sub64(const double* x1, const double* x2, double* y, std::size_t n) {
  Binary<double, SubOp>(x1, x2, y, n);
}
void Div32(const float* x1, const float* x2, float* y, std::size_t n) {
  Binary<float, DivOp>(x1, x2, y, n);
}
void Div64(const double* x1, const double* x2, double* y, std::size_t n) {
  Binary<double, DivOp>(x1, x2, y, n);
}
float Sum32(const float* x, std::size_t n) { return Sum<float>(x, n); }
double Sum64(const double* x, std::size_t n) { return Sum<double>(x, n); }
}  // namespace avx

}  // namespace mirel::mat::matfuncs
