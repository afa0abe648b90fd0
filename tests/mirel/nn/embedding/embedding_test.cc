/*
 * Checks an embedding table built by New<E>(size, dim): each row is a separate zeroed dim×1
 * parameter that needs gradients. Embedding and Encode check every index against the rows held.
 * MustEncode ends the process on a bad id. CountEmbedWithGrad, TraverseParams and ZeroGrad follow
 * which rows hold gradients, and a Shared reference to a table is stored as no bytes and read back
 * unbound.
 */
#include "mirel/nn/embedding/embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "mirel/mat/dense.h"
#include "mirel/nn/modelfile.h"

namespace mirel::nn::embedding {
namespace {

TEST(EmbeddingTest, NewTableHasZeroRowsThatRequireGrad) {
  auto table = New<double>(4, 3);
  EXPECT_EQ(table->Size, 4);
  EXPECT_EQ(table->Dim, 3);
  ASSERT_EQ(table->Weights.size(), 4u);
  for (const auto& w : table->Weights) {
    EXPECT_EQ(w->Shape()[0], 3);
    EXPECT_EQ(w->Shape()[1], 1);
    EXPECT_TRUE(w->RequiresGrad());
    EXPECT_TRUE(w->Data().Equals(mat::float_::Slice(mat::float_::List<double>(3))));
  }
  // Rows have separate matrices, so writing one row cannot change another.
  EXPECT_NE(table->Weights[0]->Matrix, table->Weights[1]->Matrix);
}

TEST(EmbeddingTest, LookupsCheckEveryIndexFirst) {
  auto table = New<float>(3, 2);
  // -1 and 3 lie just outside the valid range 0..2 of a three-row table.
  for (int bad : {-1, 3}) {
    auto row = table->Embedding(bad);
    ASSERT_FALSE(row.ok());
    EXPECT_TRUE(row.error().Is(ErrInvalidIndex()));
    EXPECT_EQ(row.error().message(), "nn: invalid index");
  }
  const std::vector<int> mixed = {0, 2, 3};
  // One bad index among valid ones fails the whole call.
  EXPECT_FALSE(table->Encode(mixed).ok());

  auto none = table->Encode(std::vector<int>{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const std::vector<int> ids = {2, 0, 2};
  auto rows = table->Encode(ids);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // Each lookup gives a new tensor object, even for a repeated index, over the same row value.
  EXPECT_NE((*rows)[0], (*rows)[2]);                        // a further row tensor...
  EXPECT_EQ((*rows)[0]->Value(), (*rows)[2]->Value());      // ...for the same row
  EXPECT_EQ((*rows)[1]->Value(), table->Weights[0]->Value());
}

TEST(EmbeddingDeathTest, MustEncodeEndsTheProgramOnABadId) {
  auto table = New<float>(2, 2);
  const std::vector<int> ids = {5};
  EXPECT_EXIT(table->MustEncode(ids), ::testing::ExitedWithCode(1), "nn: invalid index");
}

TEST(EmbeddingTest, GradientRowSetFollowsAccGradAndZeroGrad) {
  auto table = New<double>(3, 2);
  auto row = *table->Embedding(1);
  auto g = mat::NewDense<double>(mat::WithShape(2, 1), mat::WithBacking(std::vector<double>{1, 2}));
  row->AccGrad(*g);
  (*table->Embedding(2))->AccGrad(*g);
  // Only rows 1 and 2 received gradients. TraverseParams then visits exactly those two of the
  // three rows.
  EXPECT_EQ(table->CountEmbedWithGrad(), 2);
  EXPECT_TRUE(table->Weights[1]->HasGrad());
  int seen = 0;
  table->TraverseParams([&](const ParamPtr& p) {
    EXPECT_TRUE(p->HasGrad());
    ++seen;
  });
  EXPECT_EQ(seen, 2);
  // Zeroing the tensor returned by Embedding(1) clears Weights[1]'s gradient, so the two share
  // gradient state.
  row->ZeroGrad();
  EXPECT_EQ(table->CountEmbedWithGrad(), 1);
  EXPECT_FALSE(table->Weights[1]->HasGrad());
  table->ZeroGrad();
  EXPECT_EQ(table->CountEmbedWithGrad(), 0);
  EXPECT_FALSE(table->Weights[2]->HasGrad());
}

struct WithShared {
  nn::Module Module;
  std::shared_ptr<embedding::Model> Table;
  Shared Ref;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Table", Table);
    a("Ref", Ref);
  }
};

struct WithBlob {
  std::vector<std::uint8_t> Ref;
  template <class A>
  void Fields(A& a) {
    a("Ref", Ref);
  }
};

TEST(SharedTest, StoredAsEmptyDataAndReadBackUnbound) {
  WithShared in;
  in.Table = New<float>(2, 3);
  (*in.Table->Embedding(0))->AccGrad(*mat::NewDense<float>(mat::WithShape(3, 1)));
  in.Ref = Shared(in.Table);
  EXPECT_EQ(in.Ref.Encode(std::vector<int>{1})->size(), 1u);
  std::stringstream s;
  ASSERT_TRUE(Dump(in, s).ok());
  auto out = Load<WithShared>(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->Ref.Model, nullptr);
  ASSERT_NE((*out)->Table, nullptr);
  EXPECT_EQ((*out)->Table->Size, 2);
  EXPECT_EQ((*out)->Table->CountEmbedWithGrad(), 0);

  // Stored bytes for a Shared must be empty.
  std::stringstream bad;
  // WithBlob stores a 3-byte vector under the same field name Ref. Loading it as WithShared routes
  // those bytes to Shared, which accepts only empty data.
  ASSERT_TRUE(Dump(WithBlob{{1, 2, 3}}, bad).ok());
  auto failed = Load<WithShared>(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(),
              ::testing::HasSubstr("Shared.UnmarshalBinary: empty data expected, actual data len 3"));
}

TEST(EmbeddingTest, TableFromADamagedFileNeverReadsPastItsRows) {
  auto table = std::make_shared<embedding::Model>();
  // Embedding(3) fails although 3 is below Size, so lookups are bounded by the rows actually held
  // as well.
  table->Size = 5;  // claims more rows than it holds
  table->Weights = {NewParam(mat::NewDense<float>(mat::WithShape(2, 1)))};
  EXPECT_TRUE(table->Embedding(0).ok());
  EXPECT_FALSE(table->Embedding(3).ok());
}

}  // namespace
}  // namespace mirel::nn::embedding
