// Helpers of the operator tests: small matrices, forward runs, and the check of a gradient rule
// against central differences.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/function.h"

namespace mirel::mat::gradfn::gradtest {

template <Width E>
MatrixPtr M(int rows, int cols, std::vector<double> values) {
  std::vector<E> v(values.begin(), values.end());
  return NewDense<E>(WithShape(rows, cols), WithBacking(std::move(v)));
}
template <Width E>
MatrixPtr Col(std::vector<double> values) {
  const int n = static_cast<int>(values.size());
  return M<E>(n, 1, std::move(values));
}
template <Width E>
MatrixPtr S(double v) {
  return Scalar<E>(static_cast<E>(v));
}

inline std::vector<double> Values(const TensorPtr& t) { return t->Data().F64().ToVector(); }
inline std::vector<int> ShapeOf(const TensorPtr& t) {
  const auto s = t->Shape();
  return {s.begin(), s.end()};
}

inline TensorPtr Fwd(AutoGradFunction& op) {
  auto r = op.Forward();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

inline TensorPtr Fwd(const std::shared_ptr<AutoGradFunction>& op) { return Fwd(*op); }

using MakeOp = std::function<std::shared_ptr<AutoGradFunction>(const std::vector<TensorPtr>&)>;

struct GradCase {
  std::string name;
  // Operand values: shape and values.
  std::vector<std::pair<std::pair<int, int>, std::vector<double>>> operands;
  MakeOp make;
  // The operands whose share is checked; the others must receive none even when they require a
  // gradient.
  std::vector<bool> differentiable;
  // Relative tolerance of the 64-bit check (the 32-bit check allows at least 2e-3).
  double tolerance = 1e-6;
};

inline double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Runs the operator on operands of width E that all require a gradient, hands it a fixed gradient
// and compares every delivered share with central differences of <gradient, value>.
template <Width E = double>
void CheckGradient(const GradCase& c) {
  SCOPED_TRACE(c.name);
  constexpr bool kNarrow = std::is_same_v<E, float>;
  const double h = kNarrow ? 1e-2 : 1e-6;
  const double tolerance = kNarrow ? std::max(c.tolerance, 2e-3) : c.tolerance;
  std::vector<TensorPtr> xs;
  std::vector<DensePtr<E>> dense;
  for (const auto& [shape, values] : c.operands) {
    dense.push_back(NewDense<E>(WithShape(shape.first, shape.second),
                                WithBacking(std::vector<E>(values.begin(), values.end()))));
    dense.back()->SetRequiresGrad(true);
    xs.push_back(dense.back());
  }
  // Backward runs on the record that computed the value (some operators keep state from Forward).
  const std::shared_ptr<AutoGradFunction> op = c.make(xs);
  const TensorPtr y = Fwd(*op);
  ASSERT_NE(y, nullptr);
  // A fixed gradient with distinct values.
  std::vector<double> gv(static_cast<std::size_t>(y->Size()));
  for (std::size_t i = 0; i < gv.size(); ++i)
    gv[i] = 0.3 + 0.7 * std::sin(1.0 + 2.0 * static_cast<double>(i));
  const auto s = y->Shape();
  const TensorPtr gy = NewDense<E>(WithShape(s[0], s[1]),
                                   WithBacking(std::vector<E>(gv.begin(), gv.end())));
  for (std::size_t i = 0; i < gv.size(); ++i) gv[i] = static_cast<double>(static_cast<E>(gv[i]));
  const common::Status st = op->Backward(gy);
  ASSERT_TRUE(st.ok()) << st.error().message();

  for (std::size_t j = 0; j < xs.size(); ++j) {
    SCOPED_TRACE("operand " + std::to_string(j));
    if (!c.differentiable[j]) {
      EXPECT_FALSE(dense[j]->HasGrad());
      continue;
    }
    ASSERT_TRUE(dense[j]->HasGrad());
    EXPECT_EQ(dense[j]->Grad()->Data().BitSize(), sizeof(E) * 8);
    const std::vector<double> got = Values(dense[j]->Grad());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(dense[j]->Size()));
    E* v = dense[j]->data();
    for (std::size_t k = 0; k < got.size(); ++k) {
      const E saved = v[k];
      v[k] = static_cast<E>(saved + h);
      const double up = v[k];
      const double plus = Dot(gv, Values(Fwd(*c.make(xs))));
      v[k] = static_cast<E>(saved - h);
      const double down = v[k];
      const double minus = Dot(gv, Values(Fwd(*c.make(xs))));
      v[k] = saved;
      const double numeric = (plus - minus) / (up - down);
      EXPECT_NEAR(got[k], numeric, tolerance * (1 + std::fabs(numeric))) << "value " << k;
    }
  }
}

template <typename Op>
MakeOp Unary() {
  return [](const std::vector<TensorPtr>& x) { return std::make_shared<Op>(x[0]); };
}
template <typename Op>
MakeOp Binary() {
  return [](const std::vector<TensorPtr>& x) { return std::make_shared<Op>(x[0], x[1]); };
}
template <typename Op>
MakeOp Ternary() {
  return [](const std::vector<TensorPtr>& x) { return std::make_shared<Op>(x[0], x[1], x[2]); };
}

}  // namespace mirel::mat::gradfn::gradtest
