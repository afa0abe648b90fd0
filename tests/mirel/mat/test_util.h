// Helpers shared by the matrix tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mirel/mat/dense.h"

namespace mirel::mat::testing_util {

// A rows x cols matrix of width E holding the values (row-major).
template <typename E>
DensePtr<E> M(int rows, int cols, std::vector<double> values) {
  std::vector<E> v(values.begin(), values.end());
  return NewDense<E>(WithShape(rows, cols), WithBacking(std::move(v)));
}

// The values of a matrix widened to 64 bits.
inline std::vector<double> Values(const Matrix& m) { return m.Data().F64().ToVector(); }

inline std::vector<int> ShapeOf(const Tensor& t) {
  auto s = t.Shape();
  return std::vector<int>(s.begin(), s.end());
}

// A regular expression matching the stop line of a broken invariant with exactly this message.
inline std::string PanicLine(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return "panic: " + std::regex_replace(message, special, R"(\$&)") + "\n";
}

}  // namespace mirel::mat::testing_util
