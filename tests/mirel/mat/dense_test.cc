// Construction, element access, shape operations and the gradient slot of Dense.

#include "mirel/mat/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mirel/mat/test_util.h"

namespace mirel::mat {
namespace {

using testing_util::M;
using testing_util::PanicLine;
using testing_util::ShapeOf;
using testing_util::Values;
using V = std::vector<double>;
using S = std::vector<int>;

// Typed fixture: each TYPED_TEST below runs once with float and once with double as the element
// width E.
template <typename E>
class DenseTest : public testing::Test {};
using Widths = testing::Types<float, double>;
TYPED_TEST_SUITE(DenseTest, Widths);

TYPED_TEST(DenseTest, BuildsFromOptions) {
  using E = TypeParam;
  // A single shape entry makes a column: WithShape(3) gives a 3x1 matrix filled with zeros.
  auto zeros = NewDense<E>(WithShape(3));
  EXPECT_EQ(ShapeOf(*zeros), (S{3, 1}));
  EXPECT_EQ(Values(*zeros), (V{0, 0, 0}));

  // A backing list without a shape makes a column over that very list.
  float_::List<E> backing = {1, 2, 3, 4};
  auto col = NewDense<E>(WithBacking(backing));
  EXPECT_EQ(ShapeOf(*col), (S{4, 1}));
  // Writing index 2 through the matrix changes backing[2], and the next check finds the same data
  // pointer, so a backing of the matrix's own width is used in place rather than copied.
  col->SetScalar(float_::Float(9.0), {2});
  EXPECT_EQ(backing[2], E(9));
  EXPECT_EQ(Data<E>(*col).data(), backing.data());

  // Later options overwrite earlier ones; an empty shape option leaves the shape unset.
  auto m = NewDense<E>(WithShape(9), WithShape(2, 2), WithShape(), WithBacking(backing));
  EXPECT_EQ(ShapeOf(*m), (S{2, 2}));
  // A zero row count is accepted: Size is 0*5 = 0.
  auto sized = NewDense<E>(WithShape(0, 5));
  EXPECT_EQ(ShapeOf(*sized), (S{0, 5}));
  EXPECT_EQ(sized->Size(), 0);
  // New matrices start with RequiresGrad false.
  EXPECT_FALSE(m->RequiresGrad());
}

// TryNewDense reports failures through its result instead of stopping the program, so each message
// can be compared as text.
TYPED_TEST(DenseTest, ConstructionErrors) {
  using E = TypeParam;
  struct Case {
    const char* name;
    std::vector<OptionsFunc> opts;
    std::string message;
  };
  // The last case has 6 values, which would match 1*2*3, yet the dimension-count message wins, so
  // the entry count is checked before the backing size.
  const Case cases[] = {
      {"nothing", {}, "mat: shape or slice must be specified"},
      {"empty shape only", {WithShape()}, "mat: shape or slice must be specified"},
      {"three entries", {WithShape(1, 2, 3)}, "mat: wrong matrix dimensions. Must be 1 or 2"},
      // The entry count is tested before the signs.
      {"three entries, negative",
       {WithShape(-1, 2, 3)},
       "mat: wrong matrix dimensions. Must be 1 or 2"},
      {"negative", {WithShape(2, -1)}, "mat: negative value for shape is not allowed"},
      {"backing too short",
       {WithShape(2, 3), WithBacking(std::vector<E>(5))},
       "mat: wrong dimensions. Expected 6, got 5"},
      {"backing with bad shape",
       {WithShape(1, 2, 3), WithBacking(std::vector<E>(6))},
       "mat: wrong matrix dimensions. Must be 1 or 2"},
  };
  for (const auto& c : cases) {
    // Each case must fail; the case name is streamed into the failure output to show which one
    // broke.
    auto r = TryNewDense<E>(c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A float matrix built from a double backing.
TEST(DenseWidthTest, BackingOfOtherWidthIsCopied) {
  float_::List<double> backing = {0.1, 2};
  auto m = NewDense<float>(WithBacking(backing));
  // Changing the source after construction does not reach m, so the values were converted into
  // separate storage.
  backing[1] = 5;
  EXPECT_EQ(m->values()[0], 0.1f);
  EXPECT_EQ(m->values()[1], 2.0f);
  // Data of the other width is a converted copy; of the own width the list itself.
  EXPECT_EQ(Data<float>(*m).data(), m->data());
  // Widening the stored 0.1f gives static_cast<double>(0.1f), not the original double 0.1.
  EXPECT_EQ(Data<double>(*m)[0], static_cast<double>(0.1f));
  // The receiver's width decides the width of what it makes.
  auto s = m->NewScalar(0.1);
  EXPECT_EQ(s->Data().BitSize(), 32);
  EXPECT_EQ(m->NewMatrix({WithShape(2)})->Data().BitSize(), 32);
  auto d = M<double>(2, 1, {1, 2});
  EXPECT_EQ(m->NewConcatV({d})->Data().BitSize(), 32);
  // NewConcatV on float m gives 32 bits; NewStack on double d gives 64, whatever the operands'
  // width.
  EXPECT_EQ(d->NewStack({m})->Data().BitSize(), 64);
}

TYPED_TEST(DenseTest, ConcatAndStack) {
  using E = TypeParam;
  auto row = M<E>(1, 2, {1, 2});
  auto col = M<double>(3, 1, {3, 4, 5});
  // ConcatV lays every operand's values end to end in one column: the 1x2 row and the 3x1 double
  // column give 5x1 {1..5}; an empty list gives 0x1.
  auto c = ConcatV<E>({row, col});
  EXPECT_EQ(ShapeOf(*c), (S{5, 1}));
  EXPECT_EQ(Values(*c), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(ShapeOf(*ConcatV<E>({})), (S{0, 1}));

  // Stack makes each operand one row of the result: a 1x3 and a 3x1, each with 3 values, give 2x3;
  // an empty list gives 0x0.
  auto s = Stack<E>({M<E>(1, 3, {1, 2, 3}), M<float>(3, 1, {4, 5, 6})});
  EXPECT_EQ(ShapeOf(*s), (S{2, 3}));
  EXPECT_EQ(Values(*s), (V{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ShapeOf(*Stack<E>({})), (S{0, 0}));

  // The function is called with each (row, column) and the results are stored row by row: (1, 2)
  // gives 12 at position 1*3+2 = 5.
  auto init = InitializeMatrix<E>(2, 3, [](int r, int c) { return E(10 * r + c); });
  EXPECT_EQ(std::vector<E>(init.begin(), init.end()), (std::vector<E>{0, 1, 2, 10, 11, 12}));
}

TYPED_TEST(DenseTest, TransposeForms) {
  using E = TypeParam;
  auto m = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  // T returns a new transposed copy and leaves m's shape alone; TransposeInPlace then changes m
  // itself.
  auto t = m->T();
  EXPECT_EQ(ShapeOf(*t), (S{3, 2}));
  // Row-major 2x3 {1..6} becomes 3x2 {1,4,2,5,3,6}: result (0,1) is source (1,0) = 4.
  EXPECT_EQ(Values(*t), (V{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(ShapeOf(*m), (S{2, 3}));
  m->TransposeInPlace();
  EXPECT_EQ(ShapeOf(*m), (S{3, 2}));
  EXPECT_EQ(Values(*m), (V{1, 4, 2, 5, 3, 6}));

  // The in-place cycle walk agrees with the copying transpose on square, wide and tall shapes.
  for (auto [r, c] : {std::pair{4, 4}, {3, 5}, {5, 3}, {7, 2}, {6, 10}, {16, 9}, {1, 5}, {5, 1}}) {
    std::vector<double> values(r * c);
    for (int i = 0; i < r * c; ++i) values[i] = i + 1;
    auto a = M<E>(r, c, values);
    auto expected = a->T();
    // TransposeInPlace returns the same matrix it was called on.
    EXPECT_EQ(a->TransposeInPlace(), a);
    EXPECT_EQ(ShapeOf(*a), (S{c, r})) << r << "x" << c;
    EXPECT_EQ(Values(*a), Values(*expected)) << r << "x" << c;
  }

  // A clone owns its shape: transposing it leaves the source alone.
  auto row = M<E>(1, 4, {1, 2, 3, 4});
  // The clone is transposed while the source keeps 1x4, and the two hold different storage.
  auto clone = row->Clone();
  clone->TransposeInPlace();
  EXPECT_EQ(ShapeOf(*row), (S{1, 4}));
  EXPECT_EQ(ShapeOf(*clone), (S{4, 1}));
  EXPECT_NE(Data<E>(*clone).data(), Data<E>(*row).data());
}

TYPED_TEST(DenseTest, ElementAccess) {
  using E = TypeParam;
  auto m = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  // Row-major index of (1, 2) in a 2x3 matrix is 1*3+2 = 5, the value 6.
  EXPECT_EQ(m->ScalarAt({1, 2}).F64(), 6);
  // The scalar read out keeps the matrix's element width.
  EXPECT_EQ(m->ScalarAt({0, 1}).BitSize(), static_cast<int>(sizeof(E) * 8));
  // At returns a 1x1 matrix, and Item reads its single value.
  auto at = m->At({1, 0});
  EXPECT_EQ(ShapeOf(*at), (S{1, 1}));
  EXPECT_EQ(at->Item().F64(), 4);

  // A double scalar is stored converted to E; for float the stored value is 0.1f.
  m->SetAt(*Scalar<double>(0.1), {0, 0});
  EXPECT_EQ(m->values()[0], static_cast<E>(0.1));
  // (1, 1) is index 1*3+1 = 4.
  m->SetScalar(float_::Float(7.0f), {1, 1});
  EXPECT_EQ(m->values()[4], E(7));

  // One index addresses a vector, row or column.
  auto row = M<E>(1, 3, {7, 8, 9});
  auto col = M<E>(3, 1, {7, 8, 9});
  // A single index counts along a row or a column: index 2 of the row is 9, index 1 of the column
  // is 8.
  EXPECT_EQ(row->ScalarAt({2}).F64(), 9);
  EXPECT_EQ(col->ScalarAt({1}).F64(), 8);
  EXPECT_EQ(Scalar<E>(3)->Item().F64(), 3);

  // Value returns the matrix itself.
  EXPECT_EQ(m->Value(), m);
  EXPECT_EQ(m->Dims(), 2);
  EXPECT_TRUE(IsVector(*row));
  EXPECT_FALSE(IsVector(*m));
  EXPECT_TRUE(IsScalar(*Scalar<E>(1)));
  // SameDims compares shapes only: a double 2x3 matches, while a 3x2 with the same 6 values does
  // not.
  EXPECT_TRUE(SameDims(*m, *M<double>(2, 3, V(6))));
  EXPECT_FALSE(SameDims(*m, *M<E>(3, 2, V(6))));
}

TYPED_TEST(DenseTest, CopiesAndFills) {
  using E = TypeParam;
  auto m = M<E>(2, 2, {1, 2, 3, 4});
  // OnesLike and ZerosLike build new matrices of the receiver's 2x2 shape.
  EXPECT_EQ(Values(*m->OnesLike()), (V{1, 1, 1, 1}));
  EXPECT_EQ(Values(*m->ZerosLike()), (V{0, 0, 0, 0}));
  EXPECT_EQ(ShapeOf(*m->ZerosLike()), (S{2, 2}));

  // Copy converts the values of a double matrix of the same shape into m.
  m->Copy(*M<double>(2, 2, {5, 6, 7, 8}));
  EXPECT_EQ(Values(*m), (V{5, 6, 7, 8}));
  // The float list has the required 4 values; a list of the wrong size stops the program, as the
  // death test shows.
  m->SetData(float_::List<float>{9, 8, 7, 6});
  EXPECT_EQ(Values(*m), (V{9, 8, 7, 6}));
  // The clone taken before Zeros keeps 9 8 7 6, so Clone copies the values.
  auto clone = m->Clone();
  m->Zeros();
  EXPECT_EQ(Values(*m), (V{0, 0, 0, 0}));
  EXPECT_EQ(Values(*clone), (V{9, 8, 7, 6}));
}

TYPED_TEST(DenseTest, ShapeOperations) {
  using E = TypeParam;
  auto m = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  auto sq = M<E>(2, 2, {1, 2, 3, 4});
  auto vec = M<E>(1, 3, {1, 2, 3});
  struct Case {
    const char* name;
    std::function<MatrixPtr()> op;
    S shape;
    V values;
  };
  // Slice takes (row start, column start, row end, column end) with the ends excluded: (0,1,2,3)
  // gives rows 0-1, columns 1-2, that is {2,3,5,6}, and equal bounds give 0x0. Augment appends an
  // identity of the same height, ResizeVector pads with zeros or cuts to a column, and Range(1, 3)
  // takes values 1 and 2 as a column.
  const Case cases[] = {
      {"Reshape",
       [&] {
         // Reshape keeps the row-major order and only changes the shape.
         return m->Reshape({3, 2});
       },
       {3, 2},
       {1, 2, 3, 4, 5, 6}},
      {"Flatten", [&] { return sq->Flatten(); }, {1, 4}, {1, 2, 3, 4}},
      {"ResizeVector grows", [&] { return vec->ResizeVector(5); }, {5, 1}, {1, 2, 3, 0, 0}},
      {"ResizeVector cuts", [&] { return vec->ResizeVector(2); }, {2, 1}, {1, 2}},
      {"ResizeVector to 0", [&] { return vec->ResizeVector(0); }, {0, 1}, {}},
      {"Slice whole", [&] { return m->Slice(0, 0, 2, 3); }, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {"Slice rows", [&] { return m->Slice(1, 0, 2, 3); }, {1, 3}, {4, 5, 6}},
      {"Slice block", [&] { return m->Slice(0, 1, 2, 3); }, {2, 2}, {2, 3, 5, 6}},
      {"Slice empty", [&] { return m->Slice(1, 1, 1, 1); }, {0, 0}, {}},
      {"ExtractRow", [&] { return m->ExtractRow(1); }, {1, 3}, {4, 5, 6}},
      {"ExtractColumn", [&] { return m->ExtractColumn(1); }, {2, 1}, {2, 5}},
      {"Range", [&] { return vec->Range(1, 3); }, {2, 1}, {2, 3}},
      {"Range empty", [&] { return vec->Range(2, 2); }, {0, 1}, {}},
      {"Augment 1x1", [&] { return M<E>(1, 1, {2})->Augment(); }, {1, 2}, {2, 1}},
      {"Augment 2x2", [&] { return sq->Augment(); }, {2, 4}, {1, 2, 1, 0, 3, 4, 0, 1}},
      {"PadRows", [&] { return sq->PadRows(1); }, {3, 2}, {1, 2, 3, 4, 0, 0}},
      {"PadColumns", [&] { return sq->PadColumns(2); }, {2, 4}, {1, 2, 0, 0, 3, 4, 0, 0}},
      {"AppendRows",
       [&] {
         // Each operand's two values become one new row under sq, whatever its shape or width,
         // giving 4x2.
         return sq->AppendRows({M<E>(1, 2, {5, 6}), M<double>(2, 1, {7, 8})});
       },
       {4, 2},
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    EXPECT_EQ(ShapeOf(*r), c.shape) << c.name;
    EXPECT_EQ(Values(*r), c.values) << c.name;
    // Every result keeps the receiver's width, including AppendRows with a double operand.
    EXPECT_EQ(r->Data().BitSize(), static_cast<int>(sizeof(E) * 8)) << c.name;
  }
  // None of them touched the sources.
  EXPECT_EQ(Values(*m), (V{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ShapeOf(*m), (S{2, 3}));
  EXPECT_EQ(Values(*sq), (V{1, 2, 3, 4}));

  // SplitV cuts the column into consecutive parts of the given lengths, 2, 0 and 1; a zero length
  // yields a 0x1 part, and an empty size list yields no parts.
  auto parts = M<E>(3, 1, {1, 2, 3})->SplitV({2, 0, 1});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(ShapeOf(*parts[0]), (S{2, 1}));
  EXPECT_EQ(Values(*parts[0]), (V{1, 2}));
  EXPECT_EQ(ShapeOf(*parts[1]), (S{0, 1}));
  EXPECT_EQ(Values(*parts[2]), (V{3}));
  EXPECT_TRUE(vec->SplitV({}).empty());
}

TYPED_TEST(DenseTest, InPlaceShapeOperations) {
  using E = TypeParam;
  auto m = M<E>(2, 3, {1, 2, 3, 4, 5, 6});
  // The data pointer is kept to check that the in-place reshape and flatten reuse the same
  // storage.
  const auto* values = m->data();
  EXPECT_EQ(m->ReshapeInPlace({3, 2}), m);
  EXPECT_EQ(ShapeOf(*m), (S{3, 2}));
  EXPECT_EQ(m->FlattenInPlace(), m);
  EXPECT_EQ(ShapeOf(*m), (S{1, 6}));
  EXPECT_EQ(m->data(), values);

  auto r = M<E>(3, 2, {1, 2, 3, 4, 5, 6});
  // Rows 0 and 2 of the 3x2 matrix, {1,2} and {5,6}, trade places.
  EXPECT_EQ(r->SwapInPlace(0, 2), r);
  EXPECT_EQ(Values(*r), (V{5, 6, 3, 4, 1, 2}));

  // A reshaped copy owns its shape.
  auto copy = r->Reshape({2, 3});
  copy->TransposeInPlace();
  EXPECT_EQ(ShapeOf(*r), (S{3, 2}));
}

TYPED_TEST(DenseTest, GradientSlot) {
  using E = TypeParam;
  auto m = M<E>(1, 2, {0, 0});
  EXPECT_FALSE(m->HasGrad());
  EXPECT_EQ(m->Grad(), nullptr);
  auto g1 = M<E>(1, 2, {1, 2});
  auto g2 = M<double>(1, 2, {10, 20});
  // AccGrad adds element by element: {1,2} + {10,20} = {11,22}.
  m->AccGrad(*g1);
  m->AccGrad(*g2);  // a later gradient of the other width is converted
  ASSERT_TRUE(m->HasGrad());
  EXPECT_EQ(Values(*std::static_pointer_cast<Matrix>(m->Grad())), (V{11, 22}));
  EXPECT_EQ(Values(*g1), (V{1, 2}));  // the slot took a private copy
  // ZeroGrad empties the slot, so HasGrad becomes false rather than holding zeros.
  m->ZeroGrad();
  EXPECT_FALSE(m->HasGrad());

  m->SetRequiresGrad(true);
  EXPECT_TRUE(m->RequiresGrad());
  // Clone does not carry RequiresGrad over.
  EXPECT_FALSE(m->Clone()->RequiresGrad());
}

// Broken invariants stop the program with their message: the formatted messages, the ones
// without the package prefix, and the checks whose order decides which message wins.
TEST(DenseDeathTest, BrokenInvariantsStop) {
  // m is a 2x3 float, v a 3x1 double column.
  auto m = M<float>(2, 3, V(6));
  auto v = M<double>(3, 1, {1, 2, 3});
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  // In the SwapInPlace case both rows are out of range and r1 is named. In the Slice case the row
  // start 2 is past m's 2 rows. In the Range case -1 is also out of range, yet the
  // end-before-start message is given.
  const Case cases[] = {
      {[&] { NewDense<float>(WithShape(2, 3), WithBacking(std::vector<float>(5))); },
       "mat: wrong dimensions. Expected 6, got 5"},
      {[&] { m->At({5}); }, "Dense structure is not a 1-dimensional array"},
      {[&] {
         // Row 1 is valid, but column 3 is past m's columns 0..2.
         m->At({1, 3});
       },
       "Column index 'c' out of range"},
      {[&] { m->At({}); }, "Incorrect number of indices provided"},
      {[&] { NewDense<double>(WithShape(0, 3))->Item(); },
       "mat: expected scalar but the matrix contains more elements"},
      {[&] { m->SetData(float_::List<float>{1}); },
       "mat: incompatible data size, expected 6, actual 1"},
      {[&] {
         // 4*2 = 8 values cannot hold m's 6.
         m->ReshapeInPlace({4, 2});
       },
       "mat: wrong matrix dimensions. Size (rows*cols) must be: 6"},
      {[&] { m->Slice(2, 0, 2, 3); },
       "mat: parameters are invalid or incompatible with the matrix dimensions"},
      {[&] {
         // The sizes add up to 4, more than v's 3 values.
         v->SplitV({3, 1});
       },
       "mat: sizes out of bounds"},
      {[&] { v->Range(-1, -2); }, "mat: cannot extract range with end < start"},
      {[&] { m->SwapInPlace(2, 5); }, "mat: 'r1' argument out of range"},
      {[&] {
         // The first call fills the slot with a 2x3 gradient; v's 3x1 shape then disagrees with
         // it.
         m->AccGrad(*m);
         m->AccGrad(*v);
       },
       "mat: matrices have incompatible dimensions"},
  };
  for (const auto& c : cases) {
    // These panics exit with code 2; logger failures in the next test exit with code 1.
    EXPECT_EXIT(c.op(), testing::ExitedWithCode(2), PanicLine(c.message)) << c.message;
  }
}

// Logger errors end the program with exit code 1 after printing a line led by a date and time
// stamp.
TEST(DenseDeathTest, LoggerEndsProgram) {
  const char* dated = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // A scalar refuses shape options.
  EXPECT_EXIT(
      Scalar<float>(1, {WithShape(1, 1)}), testing::ExitedWithCode(1),
      std::string(dated) +
          "mat: WithShape and WithBacking options are not allowed when creating a scalar\n$");
  // A 2x2 matrix needs 4 values; only 3 are given.
  EXPECT_EXIT(Dense<double>(float_::List<double>{1, 2, 3}, 2, 2), testing::ExitedWithCode(1),
              std::string(dated) + "mat: incompatible size, expected 4, actual 3\n$");
}

}  // namespace
}  // namespace mirel::mat
