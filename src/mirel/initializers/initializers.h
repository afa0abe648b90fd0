// Weight initializers.
#pragma once

#include "mirel/mat/matrix.h"
#include "mirel/mat/rand/rand.h"

namespace mirel::initializers {

// Fills the r x c matrix m in place with Xavier-uniform values and returns it: for each row from
// 0 and, within it, each column from 0, draws u = gen.Float64() and stores 2a·u − a with
// a = gain · sqrt(6 / (r + c)). One draw per element, row by row.
mat::MatrixPtr XavierUniform(const mat::MatrixPtr& m, mat::rand::LockedRand& gen, double gain);

}  // namespace mirel::initializers
