#include "mirel/mat/asm32/asm32.h"

#include <algorithm>

namespace mirel::mat::asm32 {

void AxpyUnitary(float alpha, std::span<const float> x, std::span<float> y) {
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) y[i] = alpha * x[i] + y[i];
}

void AxpyUnitaryTo(std::span<float> dst, float alpha, std::span<const float> x,
                   std::span<const float> y) {
  const std::size_t n = std::min({x.size(), y.size(), dst.size()});
  for (std::size_t i = 0; i < n; ++i) dst[i] = alpha * x[i] + y[i];
}

void MatrixMul(std::size_t m, std::size_t n, std::size_t p, std::span<const float> a,
               std::span<const float> b, std::span<float> c) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = a[i * n + k];
      if (v == 0) continue;
      AxpyUnitary(v, b.subspan(k * p, p), c.subspan(i * p, p));
    }
  }
}

}  // namespace mirel::mat::asm32
