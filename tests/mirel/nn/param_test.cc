/*
 * Tests how parameters are built and replaced, how a buffer hides its gradient, and how a
 * ModuleList chains its layers. The list is tested with a layer that adds one and with a linear
 * layer, both through Forward on vectors and through ForwardRows on a matrix of rows.
 */
#include "mirel/nn/param.h"

#include <gtest/gtest.h>

#include "mirel/mat/dense.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/module.h"

namespace mirel::nn {
namespace {

TEST(ParamTest, NewParamHoldsARequiresGradCopy) {
  auto m = mat::NewDense<float>(mat::WithShape(2, 1), mat::WithBacking(std::vector<float>{1, 2}));
  auto p = NewParam(m);
  // NewParam copies its argument, so a later write of 9 into m leaves the parameter's first value
  // at 1.
  ASSERT_NE(p->Matrix, m);
  EXPECT_TRUE(p->RequiresGrad());
  EXPECT_FALSE(m->RequiresGrad());
  m->SetScalar(mat::float_::Float(9.0f), {0});
  EXPECT_EQ(p->Data().F32()[0], 1.0f);
  // Only the result's flag is checked here, not whether p itself changed.
  EXPECT_FALSE(p->WithGrad(false)->RequiresGrad());
  // Value() gives the very Matrix pointer that the parameter holds.
  EXPECT_EQ(p->Value(), p->Matrix);
}

TEST(ParamTest, ReplaceValueInstallsTheMatrixItselfAndClearsState) {
  auto p = NewParam(mat::NewDense<double>(mat::WithShape(1)));
  p->State = 5;
  auto m = mat::NewDense<double>(mat::WithShape(3));
  // Unlike NewParam, ReplaceValue installs m itself with no copy, and it drops any State set
  // earlier.
  p->ReplaceValue(m);
  EXPECT_EQ(p->Matrix, m);
  EXPECT_FALSE(p->State.has_value());
}

TEST(ParamDeathTest, NewParamWithoutMatrixStops) {
  // A null matrix ends the program with this message instead of giving a null parameter.
  EXPECT_DEATH(NewParam(nullptr), "nn: cannot create a new param with a nil value");
}

TEST(BufferTest, BufHidesTheGradient) {
  auto m = mat::Scalar<float>(1e-5f);
  m->SetRequiresGrad(true);
  // The buffer reports no gradient even though m is marked as needing one, and Value() is m
  // itself.
  auto b = Buf(m);
  EXPECT_FALSE(b->RequiresGrad());
  EXPECT_FALSE(b->HasGrad());
  EXPECT_EQ(b->Value(), m);
  EXPECT_EQ(b->Item().F32(), 1e-5f);
}

// Adds 1 to every input. It has no row form of its own, so the list's ForwardRows must hand it
// rows as vectors.
class AddOne final : public StandardModel {
 public:
  std::vector<mat::TensorPtr> Forward(const std::vector<mat::TensorPtr>& xs) const override {
    std::vector<mat::TensorPtr> out;
    for (const auto& x : xs) {
      auto d = std::static_pointer_cast<mat::Matrix>(x->Value());
      out.push_back(d->AddScalar(1));
    }
    return out;
  }
};

TEST(ModuleListTest, ForwardChainsInOrderAndEmptyReturnsInput) {
  std::vector<mat::TensorPtr> xs = {mat::Scalar<float>(1), mat::Scalar<float>(2)};
  ModuleList<StandardModel> empty;
  // With no layers, Forward gives back the same pointers it was given.
  auto same = empty.Forward(xs);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0], xs[0]);
  EXPECT_EQ(same[1], xs[1]);

  ModuleList<StandardModel> two({std::make_shared<AddOne>(), std::make_shared<AddOne>()});
  auto ys = two.Forward(xs);
  ASSERT_EQ(ys.size(), 2u);
  // Each scalar passes through both layers: 1 becomes 3 and 2 becomes 4.
  EXPECT_EQ(ys[0]->Item().F64(), 3);
  EXPECT_EQ(ys[1]->Item().F64(), 4);
}

// A list's row form runs its layers' row forms in order. AddOne has none of its own: it gets the
// rows as vectors, and row i of its result is its output for row i.
TEST(ModuleListTest, ForwardRowsChainsTheRowFormsInOrder) {
  // Builds an n x m double matrix from values given row by row.
  auto rows = [](int n, int m, std::vector<double> v) {
    return mat::NewDense<double>(mat::WithShape(n, m), mat::WithBacking(std::move(v)));
  };
  auto lin = linear::New<double>(2, 3);
  // W is [[1,0],[0,1],[1,1]] and B is [0,0,10], so a row [a,b] maps to [a, b, a+b+10].
  lin->W->ReplaceValue(rows(3, 2, {1, 0, 0, 1, 1, 1}));
  lin->B->ReplaceValue(rows(3, 1, {0, 0, 10}));
  const mat::TensorPtr x = rows(2, 2, {1, 2, 3, 4});
  auto add_one = std::make_shared<AddOne>();
  struct Case {
    const char* name;
    ModuleList<StandardModel> list;
    std::vector<double> want;  // 2 x 3, row by row
  } cases[] = {
      {"linear, then add one", ModuleList<StandardModel>({lin, add_one}), {2, 3, 14, 4, 5, 18}},
      {"add one, then linear", ModuleList<StandardModel>({add_one, lin}), {2, 3, 15, 4, 5, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto y = c.list.ForwardRows(x);
    EXPECT_EQ(std::vector<int>(y->Shape().begin(), y->Shape().end()), (std::vector<int>{2, 3}));
    EXPECT_EQ(y->Data().F64().ToVector(), c.want);
  }
  // An empty list gives back the input pointer itself.
  EXPECT_EQ(ModuleList<StandardModel>().ForwardRows(x), x);
}

}  // namespace
}  // namespace mirel::nn
