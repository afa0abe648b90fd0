// The operator graph: which nodes compute beside the caller, the semaphore bound, waiting and
// publication of values, the folds and the node's tensor operations.
#include "mirel/ag/ag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirel/mat/dense.h"
#include "mirel/mat/gradfn/activation.h"
#include "mirel/mat/gradfn/operators.h"
#include "mirel/mat/gradfn/rows.h"

namespace mirel::ag {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

template <mat::Width E = double>
mat::MatrixPtr M(int rows, int cols, std::vector<double> values) {
  std::vector<E> v(values.begin(), values.end());
  return mat::NewDense<E>(mat::WithShape(rows, cols), mat::WithBacking(std::move(v)));
}
template <mat::Width E = double>
mat::MatrixPtr Col(std::vector<double> values) {
  const int n = static_cast<int>(values.size());
  return M<E>(n, 1, std::move(values));
}
template <mat::Width E = double>
mat::MatrixPtr S(double v) {
  return mat::Scalar<E>(static_cast<E>(v));
}
std::vector<double> Values(const TensorPtr& t) { return t->Data().F64().ToVector(); }
std::vector<int> ShapeOf(const TensorPtr& t) {
  const auto s = t->Shape();
  return {s.begin(), s.end()};
}

// A gate that operators of the tests wait on until it is opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // Waits until the gate opens or `limit` passes; returns whether it opened.
  bool WaitFor(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An operator whose Forward waits on a gate and counts how many Forwards run at once.
class GatedOp : public AutoGradFunction {
 public:
  struct Stats {
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> started{0};
  };
  GatedOp(TensorPtr x, Gate* gate, Stats* stats) : x_(std::move(x)), gate_(gate), stats_(stats) {}
  common::Status Backward(const TensorPtr&) override { return common::OkStatus(); }
  common::Result<TensorPtr> Forward() override {
    const int now = ++stats_->running;
    int seen = stats_->max_running.load();
    while (now > seen && !stats_->max_running.compare_exchange_weak(seen, now)) {
    }
    ++stats_->started;
    gate_->Wait();
    --stats_->running;
    return TensorPtr(mat::gradfn::ValueOf(x_)->Clone());
  }
  std::vector<TensorPtr> Operands() const override { return {x_}; }

 private:
  TensorPtr x_;
  Gate* gate_;
  Stats* stats_;
};

// An operator that counts its Forwards.
class CountingOp : public AutoGradFunction {
 public:
  explicit CountingOp(std::atomic<int>* done) : done_(done) {}
  common::Status Backward(const TensorPtr&) override { return common::OkStatus(); }
  common::Result<TensorPtr> Forward() override {
    done_->fetch_add(1);
    return TensorPtr(S(1));
  }
  std::vector<TensorPtr> Operands() const override { return {}; }

 private:
  std::atomic<int>* done_;
};

// An operator whose Forward fails.
class FailingOp : public AutoGradFunction {
 public:
  common::Status Backward(const TensorPtr&) override { return common::OkStatus(); }
  common::Result<TensorPtr> Forward() override { return common::Error("boom"); }
  std::vector<TensorPtr> Operands() const override { return {}; }
};

// A tensor that shows a matrix and records the threads that read its value.
class Probe final : public mat::Tensor {
 public:
  explicit Probe(mat::MatrixPtr m) : m_(std::move(m)) {}
  void AccGrad(const mat::Tensor& g) override { m_->AccGrad(g); }
  TensorPtr At(mat::Indices i) const override { return m_->At(i); }
  mat::float_::Slice Data() const override { return m_->Data(); }
  int Dims() const override { return 2; }
  TensorPtr Grad() const override { return m_->Grad(); }
  bool HasGrad() const override { return m_->HasGrad(); }
  mat::float_::Float Item() const override {
    Record();
    return m_->Item();
  }
  bool RequiresGrad() const override { return false; }
  void SetAt(const mat::Tensor& v, mat::Indices i) override { m_->SetAt(v, i); }
  std::span<const int> Shape() const override { return m_->Shape(); }
  int Size() const override { return m_->Size(); }
  TensorPtr Value() const override {
    Record();
    return m_;
  }
  void ZeroGrad() override { m_->ZeroGrad(); }

  std::set<std::thread::id> Readers() const {
    std::lock_guard lock(mu_);
    return readers_;
  }

 private:
  void Record() const {
    std::lock_guard lock(mu_);
    readers_.insert(std::this_thread::get_id());
  }
  mat::MatrixPtr m_;
  mutable std::mutex mu_;
  mutable std::set<std::thread::id> readers_;
};

// Restores the process-wide operator capacity at the end of a test.
class CapacityOverride {
 public:
  explicit CapacityOverride(int n) : saved_(OperatorCapacity()) { SetOperatorCapacity(n); }
  ~CapacityOverride() { SetOperatorCapacity(saved_); }

 private:
  int saved_;
};

TEST(SchedulerTest, CapacityIsTwiceTheUsableProcessors) {
  EXPECT_GE(UsableProcessors(), 1);
  EXPECT_EQ(OperatorCapacity(), 2 * UsableProcessors());
}

TEST(SchedulerTest, UsableProcessorsCountTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&allowed));
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  // A thread bound to one processor counts one.
  int counted = 0;
  std::thread bound([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0)
      counted = UsableProcessors();
  });
  bound.join();
  EXPECT_EQ(counted, 1);
}

// Exactly the five kinds compute beside the caller; the others compute on the caller's thread.
TEST(GraphTest, OnlyTheFiveKindsComputeBesideTheCaller) {
  struct Case {
    const char* name;
    std::function<TensorPtr(const TensorPtr& m, const TensorPtr& col, const TensorPtr& s)> make;
    bool beside;
  };
  const Case cases[] = {
      {"Add", [](auto& m, auto&, auto&) { return Add(m, m); }, true},
      {"Affine", [](auto& m, auto& c, auto&) { return Affine(c, m, c); }, true},
      {"MulT", [](auto& m, auto& c, auto&) { return MulT(m, c); }, true},
      {"ProdScalar", [](auto& m, auto&, auto& s) { return ProdScalar(m, s); }, true},
      {"ReLU", [](auto& m, auto&, auto&) { return ReLU(m); }, true},
      {"Add without x1", [](auto& m, auto&, auto&) { return Add(nullptr, m); }, false},
      {"AddScalar", [](auto& m, auto&, auto& s) { return AddScalar(m, s); }, false},
      {"SubScalar", [](auto& m, auto&, auto& s) { return SubScalar(m, s); }, false},
      {"DivScalar", [](auto& m, auto&, auto& s) { return DivScalar(m, s); }, false},
      {"Prod", [](auto& m, auto&, auto&) { return Prod(m, m); }, false},
      {"Square", [](auto& m, auto&, auto&) { return Square(m); }, false},
      {"Mul", [](auto& m, auto&, auto&) { return Mul(m, m); }, false},
      {"Max", [](auto& m, auto&, auto&) { return Max(m, m); }, false},
      {"At",
       [](auto& m, auto&, auto&) {
         return At(m, {0, 1});
       },
       false},
      {"Copy", [](auto& m, auto&, auto&) { return Copy(m); }, false},
      {"Sqrt", [](auto& m, auto&, auto&) { return Sqrt(m); }, false},
      {"Softmax", [](auto&, auto& c, auto&) { return Softmax(c); }, false},
      {"Sigmoid", [](auto& m, auto&, auto&) { return Sigmoid(m); }, false},
      {"GELU", [](auto& m, auto&, auto&) { return GELU(m); }, false},
      {"ELU", [](auto& m, auto&, auto& s) { return ELU(m, s); }, false},
  };
  for (const Case& c : cases) {
    auto m = std::make_shared<Probe>(M(2, 2, {1, 2, 3, 4}));
    auto col = std::make_shared<Probe>(Col({1, 2}));
    auto s = std::make_shared<Probe>(S(2));
    const TensorPtr node = c.make(m, col, s);
    // An inline node has read its operands on this thread before the function returned; a node
    // computed beside the caller has not.
    bool read_here = false;
    for (const auto* p : {m.get(), col.get(), s.get()})
      read_here = read_here || p->Readers().count(std::this_thread::get_id());
    EXPECT_EQ(read_here, !c.beside) << c.name;
    node->Value();
  }
}

TEST(GraphTest, ValuesOfTheBesideKinds) {
  const auto w = M(2, 2, {1, 2, 3, 4});
  const auto x = Col({1, -1});
  EXPECT_THAT(Values(Add(w, w)), ElementsAre(2, 4, 6, 8));
  EXPECT_THAT(Values(Affine(Col({1, 1}), w, x, {w, Col({1, 0})})), ElementsAre(1, 3));
  EXPECT_THAT(Values(MulT(w, x)), ElementsAre(-2, -2));
  EXPECT_THAT(Values(ProdScalar(w, S(0.5))), ElementsAre(0.5, 1, 1.5, 2));
  EXPECT_THAT(Values(ReLU(x)), ElementsAre(1, 0));
  // A beside node is an operand like any other.
  EXPECT_THAT(Values(Add(ReLU(x), MulT(w, x))), ElementsAre(-1, -2));
}

TEST(GraphTest, RowOperatorsComputeBesideTheCallerButRowView) {
  struct Case {
    const char* name;
    std::function<TensorPtr(const TensorPtr& m, const TensorPtr& col, const TensorPtr& s)> make;
    bool beside;
    std::vector<int> shape;
    std::vector<double> want;
  };
  // m = [[1, 2], [3, 4]], col = [1, 2], s = 0.
  const Case cases[] = {
      {"RowAffine", [](auto& m, auto& c, auto&) { return RowAffine(c, m, m); }, true, {2, 2},
       {6, 13, 12, 27}},
      {"RowAffine without bias", [](auto& m, auto&, auto&) { return RowAffine(nullptr, m, m); },
       true, {2, 2}, {5, 11, 11, 25}},
      {"T", [](auto& m, auto&, auto&) { return T(m); }, true, {2, 2}, {1, 3, 2, 4}},
      {"RowSoftmax", [](auto& m, auto&, auto&) { return RowSoftmax(m); }, true, {2, 2},
       {1 / (1 + std::exp(1.0)), 1 / (1 + std::exp(-1.0)), 1 / (1 + std::exp(1.0)),
        1 / (1 + std::exp(-1.0))}},
      {"RowLayerNorm", [](auto& m, auto& c, auto& s) { return RowLayerNorm(m, c, c, s); }, true,
       {2, 2}, {0, 4, 0, 4}},
      {"ConcatCols", [](auto& m, auto& c, auto&) { return ConcatCols({m, c}); }, true, {2, 3},
       {1, 2, 1, 3, 4, 2}},
      {"RowView", [](auto& m, auto&, auto&) { return RowView(m, 1); }, false, {2, 1}, {3, 4}},
  };
  for (const Case& c : cases) {
    auto m = std::make_shared<Probe>(M(2, 2, {1, 2, 3, 4}));
    auto col = std::make_shared<Probe>(Col({1, 2}));
    auto s = std::make_shared<Probe>(S(0));
    const TensorPtr node = c.make(m, col, s);
    bool read_here = false;
    for (const auto* p : {m.get(), col.get(), s.get()})
      read_here = read_here || p->Readers().count(std::this_thread::get_id());
    EXPECT_EQ(read_here, !c.beside) << c.name;
    EXPECT_EQ(ShapeOf(node), c.shape) << c.name;
    EXPECT_THAT(Values(node), Pointwise(DoubleNear(1e-12), c.want)) << c.name;
  }
}

TEST(GraphTest, RowAffineOverALargeWeightComputesOnTheCallerWhenSeveralProcessorsAreUsable) {
  std::vector<double> wv(400 * 400);
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<double>(i % 7) - 3;
  auto w = std::make_shared<Probe>(M<float>(400, 400, wv));
  auto x = std::make_shared<Probe>(M<float>(2, 400, std::vector<double>(800, 1)));
  const TensorPtr node = RowAffine(nullptr, w, x);
  const bool read_here = w->Readers().count(std::this_thread::get_id()) > 0;
  EXPECT_EQ(read_here, UsableProcessors() > 1);
  EXPECT_EQ(Values(node), mat::MulNT(*M<float>(2, 400, std::vector<double>(800, 1)), *M<float>(400, 400, wv))
                              ->Data()
                              .F64()
                              .ToVector());
}

TEST(GraphTest, AddWithoutFirstOperandCopiesTheSecond) {
  const auto x2 = Col<float>({1, 2});
  const TensorPtr y = Add(nullptr, x2);
  auto node = std::dynamic_pointer_cast<Operator>(y);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mat::gradfn::Copy>(node->Fn()), nullptr);
  EXPECT_NE(y->Value(), x2);
  EXPECT_THAT(Values(y), ElementsAre(1, 2));
  EXPECT_EQ(y->Data().BitSize(), 32);
}

TEST(GraphTest, Folds) {
  const auto a = Col({1, 5});
  const auto b = Col({4, 2});
  const auto c = Col({3, 3});
  EXPECT_EQ(Sum({a}), a);
  EXPECT_THAT(Values(Sum({a, b, c})), ElementsAre(8, 10));
  EXPECT_THAT(Values(Maximum({a, b, c})), ElementsAre(4, 5));
  EXPECT_EQ(Maximum({b}), b);
  const TensorPtr mean1 = Mean({a});
  EXPECT_NE(mean1, a);
  EXPECT_THAT(Values(mean1), ElementsAre(1, 5));
  EXPECT_THAT(Values(Mean({a, b, c})), Pointwise(DoubleNear(1e-12), {8.0 / 3, 10.0 / 3}));
  // The divisor has the element width of the sum.
  EXPECT_EQ(Mean({Col<float>({1}), Col<float>({2})})->Data().BitSize(), 32);

  const auto out =
      Map2([](const TensorPtr& x, const TensorPtr& y) { return Prod(x, y); }, {a, b}, {c, c});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(Values(out[0]), ElementsAre(3, 15));
  EXPECT_THAT(Values(out[1]), ElementsAre(12, 6));
}

TEST(GraphTest, ComposedFunctions) {
  const auto x = Col({0.5, -1, 2});
  const std::vector<double> sm = Values(Softmax(x));
  std::vector<double> want;
  for (double v : sm) want.push_back(std::log(v));
  EXPECT_THAT(Values(LogSoftmax(x)), Pointwise(DoubleNear(1e-12), want));
  EXPECT_THAT(Values(PositiveELU(Col({0, -1}))),
              Pointwise(DoubleNear(1e-12), {1.0, std::exp(-1.0)}));
  EXPECT_EQ(PositiveELU(Col<float>({0}))->Data().BitSize(), 32);
  EXPECT_THAT(Values(SiLU(x)), Pointwise(DoubleNear(0), Values(Swish(x))));
}

TEST(GraphTest, NodeTensorOperationsActOnTheValue) {
  const TensorPtr y = Add(M(2, 2, {1, 2, 3, 4}), M(2, 2, {1, 1, 1, 1}));
  EXPECT_EQ(y->Dims(), 2);
  EXPECT_EQ(y->Size(), 4);
  EXPECT_EQ(ShapeOf(y), (std::vector<int>{2, 2}));
  EXPECT_EQ(y->At({1, 0})->Item().F64(), 4);
  y->SetAt(*S(9), {0, 0});
  EXPECT_THAT(Values(y->Value()), ElementsAre(9, 3, 4, 5));

  EXPECT_FALSE(y->HasGrad());
  y->ZeroGrad();  // nothing to drop
  y->AccGrad(*M(2, 2, {1, 1, 1, 1}));
  y->AccGrad(*M(2, 2, {1, 2, 3, 4}));
  ASSERT_TRUE(y->HasGrad());
  EXPECT_THAT(Values(y->Grad()), ElementsAre(2, 3, 4, 5));
  EXPECT_TRUE(y->Value()->HasGrad());
  y->ZeroGrad();
  EXPECT_FALSE(y->HasGrad());

  const auto scalar = ProdScalar(S(3), S(2));
  EXPECT_EQ(scalar->Item().F64(), 6);
}

TEST(GraphTest, RequiresGradFollowsTheOperands) {
  const auto w = M(2, 2, {1, 0, 0, 1});
  w->SetRequiresGrad(true);
  const auto x = Col({1, 2});
  const TensorPtr h = Affine(Col({0, 0}), w, x);
  const TensorPtr y = Add(h, x);
  EXPECT_TRUE(y->RequiresGrad());
  EXPECT_TRUE(y->Value()->RequiresGrad());
  EXPECT_TRUE(h->Value()->RequiresGrad());
  const TensorPtr z = Add(x, x);
  EXPECT_FALSE(z->RequiresGrad());
  EXPECT_FALSE(z->Value()->RequiresGrad());
  auto node = std::dynamic_pointer_cast<Operator>(y);
  EXPECT_THAT(node->Operands(), ElementsAre(h, x));
}

// Under a ForwardOnlyScope a computed node keeps no graph: an intermediate value goes as soon as
// the nodes that read it have computed, while the values stay those of the full graph.
TEST(GraphTest, ForwardOnlyNodesDropTheirGraphOnceComputed) {
  const auto w = M<float>(2, 3, {1, -2, 3, 0.5, 4, -1});
  w->SetRequiresGrad(true);
  // An inline node read by a node beside the caller, read in turn by an inline node.
  auto build = [&](std::weak_ptr<mat::Tensor>* first) {
    const TensorPtr a = Sqrt(Prod(w, w));
    *first = a;
    return Copy(RowSoftmax(ProdScalar(a, S<float>(0.5))));
  };
  std::weak_ptr<mat::Tensor> kept;
  std::weak_ptr<mat::Tensor> dropped;
  const TensorPtr full = build(&kept);
  TensorPtr lean;
  {
    const ForwardOnlyScope scope;
    lean = build(&dropped);
  }
  EXPECT_EQ(lean->Data().F32().ToVector(), full->Data().F32().ToVector());
  EXPECT_FALSE(kept.expired());
  EXPECT_TRUE(dropped.expired());
  auto node = std::dynamic_pointer_cast<Operator>(lean);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->Operands().empty());
  EXPECT_EQ(node->Fn(), nullptr);
  EXPECT_FALSE(lean->RequiresGrad());
  EXPECT_TRUE(full->RequiresGrad());
  // The scope ended: nodes keep their graph again.
  const TensorPtr after = Copy(lean);
  EXPECT_THAT(std::dynamic_pointer_cast<Operator>(after)->Operands(), ElementsAre(lean));
}

TEST(GraphTest, RequiresGradDoesNotWaitWhenNoOperandRequiresOne) {
  Gate gate;
  GatedOp::Stats stats;
  const auto x = Col({1, 2});
  const TensorPtr node = NewOperator(std::make_shared<GatedOp>(x, &gate, &stats))->Run(true);
  EXPECT_FALSE(node->RequiresGrad());  // would hang if it waited for the value
  gate.Open();
  EXPECT_THAT(Values(node), ElementsAre(1, 2));
}

TEST(GraphTest, DroppingAVeryDeepGraphDoesNotExhaustTheStack) {
  const TensorPtr one = S(1);
  TensorPtr x = S(0);
  for (int i = 0; i < 50000; ++i) x = AddScalar(x, one);
  EXPECT_EQ(x->Item().F64(), 50000);
  x.reset();
}

TEST(GradientBlockerTest, ShowsValuesAndHidesTheGradient) {
  const auto m = M(1, 2, {3, 4});
  m->SetRequiresGrad(true);
  m->AccGrad(*M(1, 2, {1, 1}));
  const TensorPtr b = StopGrad(m);
  ASSERT_NE(std::dynamic_pointer_cast<GradientBlocker>(b), nullptr);
  EXPECT_FALSE(b->HasGrad());
  EXPECT_FALSE(b->RequiresGrad());
  EXPECT_EQ(b->Grad(), nullptr);
  EXPECT_EQ(b->Value(), m);
  EXPECT_EQ(b->Data().F64().data(), m->Data().F64().data());
  EXPECT_EQ(ShapeOf(b), (std::vector<int>{1, 2}));
  EXPECT_EQ(b->At({0, 1})->Item().F64(), 4);
  b->AccGrad(*M(1, 2, {5, 5}));
  b->ZeroGrad();
  EXPECT_THAT(Values(m->Grad()), ElementsAre(1, 1));
  // As an operand, the blocker keeps the node from requiring a gradient.
  EXPECT_FALSE(Add(b, m->Clone())->RequiresGrad());
}

// With one usable processor (capacity 2) a long chain of additions still completes: each Add
// waits for a slot until an earlier task has stored its value and given its slot back.
TEST(ThreadedGraphTest, LongChainCompletesWithCapacityTwo) {
  CapacityOverride capacity(2);
  const TensorPtr one = S(1);
  TensorPtr x = S(0);
  for (int i = 0; i < 1000; ++i) x = Add(x, one);
  EXPECT_EQ(x->Item().F64(), 1000);
  // A wider graph: every node depends on the two before it.
  TensorPtr a = S(1);
  TensorPtr b = S(1);
  for (int i = 0; i < 30; ++i) {
    TensorPtr c = Add(a, b);
    a = b;
    b = c;
  }
  EXPECT_EQ(b->Item().F64(), 2178309);
}

TEST(ThreadedGraphTest, RunPartsRunsEveryPartOnceFromCallersAndTasks) {
  // From the caller.
  for (int parts : {1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts));
    internal::RunParts(parts, [&](int p) { runs[static_cast<std::size_t>(p)].fetch_add(1); });
    for (int p = 0; p < parts; ++p) EXPECT_EQ(runs[static_cast<std::size_t>(p)].load(), 1) << parts;
  }
  // From inside tasks beside the caller, several at once and with capacity 2: a task never waits
  // for a slot, so all of them end.
  CapacityOverride capacity(2);
  std::atomic<int> total{0};
  std::vector<TensorPtr> nodes;
  for (int i = 0; i < 20; ++i) {
    auto op = std::make_shared<mat::gradfn::RowAffine>(nullptr, M<float>(1, 1, {1}), M<float>(1, 1, {2}));
    op->parts = 8;
    op->run = [&total](int parts, const std::function<void(int)>& part) {
      internal::RunParts(parts, [&](int p) {
        total.fetch_add(1);
        part(p);
      });
    };
    nodes.push_back(NewOperator(op)->Run(true));
  }
  for (const auto& n : nodes) EXPECT_EQ(Values(n), std::vector<double>{2});
  EXPECT_EQ(total.load(), 0);  // a 1 x 1 product is too small to share out
}

TEST(ThreadedGraphTest, SharedOutProductsAndGELUAreBitIdenticalToSerialOnes) {
  // Large enough to be shared out: 40 x 300 by 1000 x 300, and 40 x 1000 GELU values.
  std::vector<double> xv(40 * 300);
  std::vector<double> wv(1000 * 300);
  for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(0.37 * static_cast<double>(i));
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = std::cos(0.11 * static_cast<double>(i));
  const auto x = M<float>(40, 300, xv);
  const auto w = M<float>(1000, 300, wv);
  std::atomic<int> shared{0};
  const mat::PartsRunner counting = [&shared](int parts, const std::function<void(int)>& part) {
    shared.fetch_add(1);
    internal::RunParts(parts, part);
  };
  const auto serial = mat::MulNT(*x, *w);
  const auto parallel = mat::MulNT(*x, *w, 8, counting);
  EXPECT_EQ(shared.load(), 1);
  EXPECT_EQ(serial->Data().F32().ToVector(), parallel->Data().F32().ToVector());
  // Through the graph, on whatever this machine has.
  EXPECT_EQ(RowAffine(nullptr, w, x)->Data().F32().ToVector(), serial->Data().F32().ToVector());

  auto gelu = std::make_shared<mat::gradfn::GELU>(TensorPtr(serial));
  const auto one_block = gelu->Forward();
  ASSERT_TRUE(one_block.ok());
  gelu->parts = 8;
  gelu->run = counting;
  const auto blocks = gelu->Forward();
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(shared.load(), 2);
  EXPECT_EQ((*one_block)->Data().F32().ToVector(), (*blocks)->Data().F32().ToVector());
  EXPECT_EQ(GELU(serial)->Data().F32().ToVector(), (*one_block)->Data().F32().ToVector());
}

// An operator that records the thread that computes it.
class ThreadRecordingOp : public AutoGradFunction {
 public:
  explicit ThreadRecordingOp(std::thread::id* id) : id_(id) {}
  common::Status Backward(const TensorPtr&) override { return common::OkStatus(); }
  common::Result<TensorPtr> Forward() override {
    *id_ = std::this_thread::get_id();
    return TensorPtr(S(1));
  }
  std::vector<TensorPtr> Operands() const override { return {}; }

 private:
  std::thread::id* id_;
};

TEST(ThreadedGraphTest, ForEachConcurrentlyRunsEveryItemOnceOnAtMostTheProcessors) {
  for (int capacity : {OperatorCapacity(), 2}) {
    CapacityOverride cap(capacity);
    for (int n : {0, 1, 5, 300}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
      std::atomic<int> running{0};
      std::atomic<int> max_running{0};
      ForEachConcurrently(n, [&](int i) {
        const int now = running.fetch_add(1) + 1;
        int seen = max_running.load();
        while (seen < now && !max_running.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        running.fetch_sub(1);
      });
      for (int i = 0; i < n; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << n;
      EXPECT_LE(max_running.load(), UsableProcessors());
    }
  }
}

// Items that build graphs (nodes beside the caller, a product over a large weight and a long GELU,
// both shared out when processors are idle) give the values of the same graphs built one after
// the other, bit for bit, whatever each thread decided.
TEST(ThreadedGraphTest, ForEachConcurrentlyGivesTheSerialValues) {
  std::vector<double> wv(400 * 384);
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = std::cos(0.11 * static_cast<double>(i));
  const auto w = M<float>(400, 384, wv);
  const auto b = M<float>(1, 400, std::vector<double>(400, 0.25));
  auto graph = [&](int item) {
    std::vector<double> xv(static_cast<std::size_t>((item % 7 + 1) * 4) * 384);
    for (std::size_t i = 0; i < xv.size(); ++i)
      xv[i] = std::sin(0.37 * static_cast<double>(i) + item);
    const auto x = M<float>((item % 7 + 1) * 4, 384, xv);
    TensorPtr h = GELU(RowAffine(b, w, x));  // the product over w may be shared out
    h = RowSoftmax(ProdScalar(h, S<float>(0.5)));
    return Add(h, ReLU(h))->Data().F32().ToVector();
  };
  constexpr int kItems = 24;
  std::vector<std::vector<float>> serial;
  for (int i = 0; i < kItems; ++i) serial.push_back(graph(i));
  std::vector<std::vector<float>> concurrent(kItems);
  ForEachConcurrently(kItems, [&](int i) {
    // Every other item keeps no graph: its values are released on whichever thread reads them.
    std::optional<ForwardOnlyScope> forward_only;
    if (i % 2 == 1) forward_only.emplace();
    concurrent[static_cast<std::size_t>(i)] = graph(i);
  });
  for (int i = 0; i < kItems; ++i)
    EXPECT_EQ(concurrent[static_cast<std::size_t>(i)], serial[static_cast<std::size_t>(i)]) << i;
}

// An item that waits for a node computing beside it computes queued tasks meanwhile, but never
// takes the helper that starts the next item: that item starts on another thread, here the only
// one that can open the gate the first item waits on.
TEST(ThreadedGraphTest, AnItemWaitingForANodeLeavesTheNextItemToAnotherThread) {
  if (UsableProcessors() < 2) GTEST_SKIP() << "one processor: items run one after the other";
  Gate gate;
  std::atomic<bool> opened{false};
  std::thread::id first;
  std::thread::id second;
  ForEachConcurrently(2, [&](int i) {
    if (i == 1) {
      second = std::this_thread::get_id();
      gate.Open();
      return;
    }
    first = std::this_thread::get_id();
    // The waiter's side of the gate: bounded, so that a failure does not hang.
    class TimedGate : public AutoGradFunction {
     public:
      TimedGate(Gate* g, std::atomic<bool>* opened) : g_(g), opened_(opened) {}
      common::Status Backward(const TensorPtr&) override { return common::OkStatus(); }
      common::Result<TensorPtr> Forward() override {
        opened_->store(g_->WaitFor(std::chrono::seconds(10)));
        return TensorPtr(S(1));
      }
      std::vector<TensorPtr> Operands() const override { return {}; }

     private:
      Gate* g_;
      std::atomic<bool>* opened_;
    };
    NewOperator(std::make_shared<TimedGate>(&gate, &opened))->Run(true)->Item();
  });
  EXPECT_TRUE(opened.load());
  EXPECT_NE(first, second);
}

// While every usable processor computes an item, a node that would compute beside the caller
// computes on the item's own thread: the two levels of parallelism share one budget.
TEST(ThreadedGraphTest, NodesOfItemsComputeOnTheirThreadWhileEveryProcessorIsBusy) {
  const int processors = UsableProcessors();
  std::atomic<int> started{0};
  std::atomic<int> computed{0};
  std::vector<std::thread::id> item_threads(static_cast<std::size_t>(processors));
  std::vector<std::thread::id> node_threads(static_cast<std::size_t>(processors));
  // Waits (with a generous bound) until `count` reaches the processor count.
  auto all = [processors](const std::atomic<int>& count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < processors && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    return count.load() >= processors;
  };
  ForEachConcurrently(processors, [&](int i) {
    started.fetch_add(1);
    // Every processor has an item (else a worker was too late: nothing to check).
    if (!all(started)) return;
    const auto k = static_cast<std::size_t>(i);
    item_threads[k] = std::this_thread::get_id();
    NewOperator(std::make_shared<ThreadRecordingOp>(&node_threads[k]))->Run(true)->Item();
    // No item ends before every item has made its node.
    computed.fetch_add(1);
    all(computed);
  });
  for (std::size_t k = 0; k < item_threads.size(); ++k) {
    if (item_threads[k] == std::thread::id()) continue;  // not checked
    EXPECT_EQ(node_threads[k], item_threads[k]) << k;
  }
}

TEST(ThreadedGraphTest, ChainCompletesWhenTheCapacityExceedsTheDefault) {
  CapacityOverride capacity(OperatorCapacity() + 5);
  const TensorPtr one = S(1);
  TensorPtr x = S(0);
  for (int i = 0; i < 500; ++i) x = ProdScalar(Add(x, one), one);
  EXPECT_EQ(x->Item().F64(), 500);
}

TEST(ThreadedGraphTest, TheSemaphoreBoundsTheRunningTasks) {
  CapacityOverride capacity(2);
  Gate gate;
  GatedOp::Stats stats;
  std::atomic<int> made{0};
  std::vector<TensorPtr> nodes(6);
  std::thread maker([&] {
    for (auto& n : nodes) {
      n = NewOperator(std::make_shared<GatedOp>(Col({1}), &gate, &stats))->Run(true);
      ++made;
    }
  });
  // The maker may compute a queued task itself while it waits for the third slot (and then
  // sits in the gate), and with one usable processor nothing else need start the other task: wait
  // for the first task only. The gate is opened from this thread, which never computes tasks.
  while (made.load() < 2 || stats.started.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The third node's maker waits for a slot: no task has finished yet.
  EXPECT_EQ(made.load(), 2);
  EXPECT_GE(stats.running.load(), 1);
  EXPECT_LE(stats.running.load(), 2);
  gate.Open();
  maker.join();
  for (const auto& n : nodes) EXPECT_EQ(n->Item().F64(), 1);
  EXPECT_LE(stats.max_running.load(), 2);
}

// With several usable processors the workers compute queued tasks without any reader: a caller
// that makes nodes and then does other work must not find them still queued. Bursts with pauses in
// between let the workers fall asleep, so each burst has to wake them.
TEST(ThreadedGraphTest, QueuedTasksRunWithoutAReader) {
  if (UsableProcessors() < 2) GTEST_SKIP() << "one usable processor: readers compute the tasks";
  constexpr int kBurst = 24;
  CapacityOverride capacity(std::max(OperatorCapacity(), kBurst));
  std::atomic<int> done{0};
  std::vector<TensorPtr> nodes;
  for (int burst = 1; burst <= 10; ++burst) {
    for (int i = 0; i < kBurst; ++i)
      nodes.push_back(NewOperator(std::make_shared<CountingOp>(&done))->Run(true));
    // A generous bound: it only separates "computed" from "left in the queue".
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.load() < burst * kBurst && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(done.load(), burst * kBurst) << "burst " << burst;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& n : nodes) EXPECT_EQ(n->Item().F64(), 1);
}

TEST(ThreadedGraphTest, ManyReadersOfOneBesideNodeSeeTheSameValue) {
  // Enough slots that this thread makes every node without waiting: a thread that waits for a slot
  // computes queued tasks meanwhile, and here it would sit in the gate that only it opens.
  CapacityOverride capacity(std::max(OperatorCapacity(), 4));
  const auto w = M(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    const char* name;
    std::function<TensorPtr(const TensorPtr&)> make;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"Add", [&](const TensorPtr& g) { return Add(g, g); }, {2, 4, -6}},
      // An operand node behind another tensor: the task itself waits for it.
      {"Add over a blocker",
       [&](const TensorPtr& g) { return Add(StopGrad(g), Add(g, g)); },
       {3, 6, -9}},
      {"Affine", [&](const TensorPtr& g) { return Affine(g, w, g); }, {-3, -2, -7}},
      {"MulT", [&](const TensorPtr& g) { return MulT(w, g); }, {-12, -12, -12}},
      {"ProdScalar", [&](const TensorPtr& g) { return ProdScalar(g, S(3)); }, {3, 6, -9}},
      {"ReLU", [&](const TensorPtr& g) { return ReLU(g); }, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    // The node's operand is held back, so the readers all start before the value is ready.
    Gate gate;
    GatedOp::Stats stats;
    const TensorPtr held =
        NewOperator(std::make_shared<GatedOp>(Col({1, 2, -3}), &gate, &stats))->Run(true);
    const TensorPtr node = c.make(held);
    constexpr int kReaders = 8;
    std::vector<TensorPtr> seen(kReaders);
    std::vector<std::vector<double>> values(kReaders);
    std::vector<std::vector<int>> shapes(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        switch (i % 3) {
          case 0:
            shapes[i] = ShapeOf(node);
            break;
          case 1:
            values[i] = Values(node);
            break;
          default:
            break;
        }
        seen[i] = node->Value();
        values[i] = Values(seen[i]);
      });
    }
    gate.Open();
    for (auto& t : readers) t.join();
    for (int i = 0; i < kReaders; ++i) {
      EXPECT_EQ(seen[i], seen[0]) << c.name;
      EXPECT_EQ(values[i], c.want) << c.name;
      if (i % 3 == 0) {
        EXPECT_EQ(shapes[i], (std::vector<int>{3, 1})) << c.name;
      }
    }
  }
}

TEST(ThreadedGraphTest, SeveralCallerThreadsShareTheSemaphore) {
  CapacityOverride capacity(3);
  std::vector<double> results(4);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&results, t] {
      const TensorPtr step = S(t + 1);
      TensorPtr x = S(0);
      for (int i = 0; i < 100; ++i) x = ReLU(Add(x, step));
      results[t] = x->Item().F64();
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_THAT(results, ElementsAre(100, 200, 300, 400));
}

TEST(GraphDeathTest, FailuresAndBrokenInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Stack({}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ag: error during forward pass: fn: Stack has "
              "no operands\n$");
  EXPECT_EXIT(NewOperator(std::make_shared<FailingOp>())->Run(true)->Value(),
              testing::ExitedWithCode(1), "ag: error during forward pass: boom");
  const auto a = Col({1});
  EXPECT_EXIT(Map2(Add, {a, a, a}, {a, a}), testing::ExitedWithCode(2),
              "ag: arguments must have the same size \\(3 != 2\\)");
  EXPECT_EXIT(Sum({}), testing::ExitedWithCode(2), "ag: Sum needs at least one tensor");
  EXPECT_EXIT(ConcatCols({})->Value(), testing::ExitedWithCode(1),
              "ag: error during forward pass: fn: no matrices to concatenate");
  EXPECT_EXIT(RowView(Col({1, 2}), 2), testing::ExitedWithCode(2), "fn: row out of range");
}

}  // namespace
}  // namespace mirel::ag
