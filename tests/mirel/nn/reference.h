// Reference values for the layer tests, made by tools/gen_nn_fixtures.py, and small helpers.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirel/mat/dense.h"

namespace mirel::nn::testing {

inline const nlohmann::json& Reference() {
  static const nlohmann::json data = [] {
    std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/mirel/nn/testdata/nn_reference.json");
    return nlohmann::json::parse(in);
  }();
  return data;
}

// A column vector (or a rows x cols matrix) of width T holding the values.
template <class T>
mat::MatrixPtr Dense(const std::vector<double>& values, int rows = -1, int cols = 1) {
  std::vector<T> v(values.begin(), values.end());
  if (rows < 0) rows = static_cast<int>(v.size());
  return mat::NewDense<T>(mat::WithShape(rows, cols), mat::WithBacking(std::move(v)));
}

inline std::vector<double> Values(const mat::Tensor& t) {
  auto v = t.Data().F64();
  return std::vector<double>(v.begin(), v.end());
}

// The tolerance for comparing results of width T with 64-bit references.
template <class T>
constexpr double Tolerance() {
  return sizeof(T) == 4 ? 2e-5 : 1e-12;
}

}  // namespace mirel::nn::testing

#include <gtest/gtest.h>

namespace mirel::nn::testing {

inline void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double scale = std::max(1.0, std::abs(want[i]));
    EXPECT_NEAR(got[i], want[i], tol * scale) << "at " << i;
  }
}

}  // namespace mirel::nn::testing
