/*
 * Fills a weight matrix in place with Xavier-uniform values, one generator draw per element in
 * row-major order.
 */
#include "mirel/initializers/initializers.h"

#include <cmath>

namespace mirel::initializers {

mat::MatrixPtr XavierUniform(const mat::MatrixPtr& m, mat::rand::LockedRand& gen, double gain) {
  const int rows = m->Rows();
  const int cols = m->Cols();
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const double u = gen.Float64();
      // The bound depends only on the shape; for a 3 x 5 matrix it is a = gain · sqrt(6 / 8),
      // about 0.866 · gain.
      const double a = gain * std::sqrt(6.0 / static_cast<double>(rows + cols));
      m->SetScalar(mat::float_::Float(2 * a * u - a), {r, c});
    }
  }
  return m;
}

}  // namespace mirel::initializers
