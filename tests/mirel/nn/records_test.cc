// Every record type of the layers, written to a model file and read back, at both widths; damaged
// records refused when read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "mirel/mat/dense.h"
#include "mirel/nn/activation/activation.h"
#include "mirel/nn/attention/multiheadattention/multiheadattention.h"
#include "mirel/nn/attention/selfattention/selfattention.h"
#include "mirel/nn/embedding/embedding.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/modelfile.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"
#include "testing/temp_folder.h"

namespace mirel::nn {

// Holds one of each layer record. Fields passes every name and field pair to the visitor in order,
// and those names make up the path at the start of load errors, such as "Everything.Chain".
class Everything final : public Model {
 public:
  nn::Module Module;
  std::shared_ptr<embedding::Model> Table;
  // A shared reference to Table. After loading, its Model is null, so the link itself is not
  // restored.
  embedding::Shared Ref;
  ModuleList<StandardModel> Chain;
  std::shared_ptr<attention::selfattention::Model> Head;
  std::shared_ptr<attention::multiheadattention::Model> Attention;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Table", Table);
    a("Ref", Ref);
    a("Chain", Chain);
    a("Head", Head);
    a("Attention", Attention);
  }
};

namespace {

// Gives every parameter distinct values so that a mix-up shows.
void Fill(const ParamPtr& p, double& next) {
  // Walks the matrix row by row. Because next carries over between calls, values go 0.125, 0.25
  // and so on across every filled parameter.
  auto m = p->Matrix;
  for (int r = 0; r < m->Rows(); ++r) {
    for (int c = 0; c < m->Cols(); ++c) m->SetScalar(mat::float_::Float(next += 0.125), {r, c});
  }
}

// Parameters count as the same only if their shape, bit width, values and requires-grad flag all
// agree, so a change of width or flag fails here.
void ExpectSame(const ParamPtr& got, const ParamPtr& want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Shape()[0], want->Shape()[0]);
  EXPECT_EQ(got->Shape()[1], want->Shape()[1]);
  EXPECT_EQ(got->Data().BitSize(), want->Data().BitSize());
  EXPECT_TRUE(got->Data().Equals(want->Data()));
  EXPECT_EQ(got->RequiresGrad(), want->RequiresGrad());
}

void ExpectSame(const linear::Model& got, const linear::Model& want) {
  ExpectSame(got.W, want.W);
  ExpectSame(got.B, want.B);
}

template <class T>
std::shared_ptr<Everything> Build() {
  auto e = std::make_shared<Everything>();
  e->Table = embedding::New<T>(3, 4);
  e->Ref = embedding::Shared(e->Table);
  auto ln = normalization::layernorm::New<T>(4, 1e-5);
  // SELU is given its two scalar parameters, 1.5 and 2. The loaded copy is checked for the second
  // one.
  auto act = activation::New(activation::SELU, {NewParam(mat::Scalar<T>(T(1.5))), NewParam(mat::Scalar<T>(T(2)))});
  e->Chain = ModuleList<StandardModel>({linear::New<T>(4, 4), act, ln});
  // In the order checked after loading: input 4, query 2, key 2, value 3, scale factor 0.5, causal
  // mask on, cross-attention off.
  attention::selfattention::Config c{4, 2, 2, 3, 0.5, true, false};
  e->Head = attention::selfattention::New<T>(c);
  // As checked after loading, every head of this layer reports IsCrossAttention.
  e->Attention = attention::multiheadattention::New<T>(4, 2, false, true);
  double next = 0;
  for (const auto& w : e->Table->Weights) Fill(w, next);
  Fill(std::static_pointer_cast<linear::Model>(e->Chain[0])->W, next);
  Fill(ln->W, next);
  Fill(e->Head->Key->B, next);
  Fill(e->Attention->Heads[1]->Value->W, next);
  Fill(e->Attention->OutputMerge->B, next);
  // Turns off the bias gradient so that the loaded copy can show the flag was kept.
  e->Attention->OutputMerge->WithBiasGrad(false);
  (*e->Table->Embedding(1))->AccGrad(*mat::NewDense<T>(mat::WithShape(4, 1)));
  return e;
}

template <class T>
class RecordsTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RecordsTest, Widths);

TYPED_TEST(RecordsTest, EveryLayerRecordRoundTrips) {
  // The folder holds the model file while the test runs.
  const testing_support::TempFolder dir;
  const auto path = dir.path() / "records.bin";
  auto in = Build<TypeParam>();
  // The model is written to a real file and read back as a new Everything.
  ASSERT_TRUE(DumpToFile(*in, path.string()).ok());
  auto loaded = LoadFromFile<Everything>(path.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Everything& out = **loaded;

  ASSERT_NE(out.Table, nullptr);
  EXPECT_EQ(out.Table->Size, 3);
  EXPECT_EQ(out.Table->Dim, 4);
  ASSERT_EQ(out.Table->Weights.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) ExpectSame(out.Table->Weights[i], in->Table->Weights[i]);
  EXPECT_EQ(in->Table->CountEmbedWithGrad(), 1);
  EXPECT_EQ(out.Table->CountEmbedWithGrad(), 0);
  EXPECT_EQ(out.Ref.Model, nullptr);

  ASSERT_EQ(out.Chain.size(), 3u);
  auto* lin = dynamic_cast<linear::Model*>(out.Chain[0].get());
  auto* act = dynamic_cast<activation::Model*>(out.Chain[1].get());
  auto* ln = dynamic_cast<normalization::layernorm::Model*>(out.Chain[2].get());
  ASSERT_TRUE(lin && act && ln);
  ExpectSame(*lin, *std::static_pointer_cast<linear::Model>(in->Chain[0]));
  EXPECT_EQ(act->Activation, activation::SELU);
  ASSERT_EQ(act->Params.size(), 2u);
  EXPECT_EQ(act->Params[1]->Item().F64(), 2);
  auto in_ln = std::static_pointer_cast<normalization::layernorm::Model>(in->Chain[2]);
  ExpectSame(ln->W, in_ln->W);
  ExpectSame(ln->B, in_ln->B);
  EXPECT_EQ(ln->Eps->Item().BitSize(), 8 * static_cast<int>(sizeof(TypeParam)));
  // The expected value is 1e-5 rounded to T, because float cannot hold it exactly.
  EXPECT_EQ(ln->Eps->Item().F64(), static_cast<double>(static_cast<TypeParam>(1e-5)));
  EXPECT_FALSE(ln->Eps->RequiresGrad());

  ASSERT_NE(out.Head, nullptr);
  const auto& c = out.Head->Config;
  EXPECT_EQ(c.InputSize, 4);
  EXPECT_EQ(c.QuerySize, 2);
  EXPECT_EQ(c.KeySize, 2);
  EXPECT_EQ(c.ValueSize, 3);
  EXPECT_EQ(c.ScaleFactor, 0.5);
  EXPECT_TRUE(c.UseCausalMask);
  EXPECT_FALSE(c.IsCrossAttention);
  ExpectSame(*out.Head->Query, *in->Head->Query);
  ExpectSame(*out.Head->Key, *in->Head->Key);
  ExpectSame(*out.Head->Value, *in->Head->Value);
  EXPECT_EQ(out.Head->ScaleFactor->Item().F64(), 0.5);

  ASSERT_NE(out.Attention, nullptr);
  ASSERT_EQ(out.Attention->Heads.size(), 2u);
  for (std::size_t h = 0; h < 2; ++h) {
    EXPECT_TRUE(out.Attention->Heads[h]->Config.IsCrossAttention);
    ExpectSame(*out.Attention->Heads[h]->Value, *in->Attention->Heads[h]->Value);
  }
  ExpectSame(*out.Attention->OutputMerge, *in->Attention->OutputMerge);
  EXPECT_FALSE(out.Attention->OutputMerge->B->RequiresGrad());

  // The loaded layers compute like the originals.
  std::vector<mat::TensorPtr> xs = {mat::NewDense<TypeParam>(mat::WithShape(4, 1))};
  auto want = in->Chain.Forward(xs);
  auto got = out.Chain.Forward(xs);
  EXPECT_TRUE(got[0]->Data().Equals(want[0]->Data()));
}

// A layer record that a forward pass could not take fails to load, with the field that holds it
// and what is wrong, where it used to load and stop the program at its first use.
TEST(DamagedRecordsTest, FailToLoadWithTheirCause) {
  using F = float;
  // Makes an n x 1 float parameter, used to give a field the wrong size.
  auto column = [](int n) { return NewParam(mat::NewDense<F>(mat::WithShape(n, 1))); };
  auto layer = [](Everything& e, std::size_t i) { return e.Chain[i].get(); };
  auto lin = [&](Everything& e) { return static_cast<linear::Model*>(layer(e, 0)); };
  auto act = [&](Everything& e) { return static_cast<activation::Model*>(layer(e, 1)); };
  auto norm = [&](Everything& e) {
    return static_cast<normalization::layernorm::Model*>(layer(e, 2));
  };
  struct Case {
    const char* name;
    std::function<void(Everything&)> damage;
    const char* cause;
  };
  // Each case damages one field of a freshly built model. Its cause is a substring of the load
  // error, and only the first case also checks the field path at its start.
  const Case cases[] = {
      {"activation kind past the table", [&](Everything& e) { act(e)->Activation = 24; },
       "Everything.Chain: activation: unknown kind 24"},
      {"negative activation kind", [&](Everything& e) { act(e)->Activation = -1; },
       "activation: unknown kind -1"},
      {"parameterised kind without parameters", [&](Everything& e) { act(e)->Params.resize(1); },
       "activation: SELU takes 2 parameters; the layer has 1"},
      {"missing parameter", [&](Everything& e) { act(e)->Params[0] = nullptr; },
       "activation: parameter 0 of SELU is missing"},
      {"parameter of two values", [&](Everything& e) { act(e)->Params[1] = column(2); },
       "activation: parameter 1 of SELU holds 2 values"},
      {"linear bias of another length", [&](Everything& e) { lin(e)->B = column(3); },
       "linear: a 3x1 bias for a 4x4 weight matrix"},
      {"linear without weights", [&](Everything& e) { lin(e)->W = nullptr; },
       "linear: the layer has no weight matrix"},
      {"layer-norm shift of another length", [&](Everything& e) { norm(e)->B = column(3); },
       "layernorm: a 4x1 scale and a 3x1 shift"},
      {"layer-norm epsilon of two values",
       [&](Everything& e) { norm(e)->Eps = Buf(mat::NewDense<F>(mat::WithShape(2, 1))); },
       "layernorm: an epsilon of 2 values"},
      {"table with a row less", [](Everything& e) { e.Table->Weights.pop_back(); },
       "embedding: 2 rows in a table of 3"},
      {"table row of another width", [&](Everything& e) { e.Table->Weights[1] = column(3); },
       "embedding: row 1 is 3x1 in a table of 4x1 rows"},
      {"missing table row", [](Everything& e) { e.Table->Weights[2] = nullptr; },
       "embedding: row 2 is missing"},
      {"table rows of two element widths",
       [](Everything& e) {
         // A double row put into a float table.
         e.Table->Weights[1] = NewParam(mat::NewDense<double>(mat::WithShape(4, 1)));
       },
       "embedding: row 1 holds 64-bit values, row 0 32-bit ones"},
      {"queries wider than the keys", [](Everything& e) { e.Head->Query = linear::New<F>(4, 3); },
       "selfattention: queries of 3 values against keys of 2"},
      {"values of other inputs than the keys",
       [](Everything& e) { e.Head->Value = linear::New<F>(5, 3); },
       "selfattention: keys of inputs of 4 values, values of inputs of 5"},
      {"scale factor of two values",
       [](Everything& e) { e.Head->ScaleFactor = Buf(mat::NewDense<F>(mat::WithShape(2, 1))); },
       "selfattention: a scale factor of 2 values"},
      {"head count that does not divide the size",
       [](Everything& e) {
         // Three heads cannot split a size of 4.
         e.Attention = attention::multiheadattention::New<F>(4, 3, false, true);
       },
       "multiheadattention: 3 heads do not divide the size 4"},
      {"no heads", [](Everything& e) { e.Attention->Heads.clear(); },
       "multiheadattention: the layer has no heads"},
      {"head of another size",
       [](Everything& e) { e.Attention->Heads[1]->Value = linear::New<F>(4, 3); },
       "multiheadattention: the value projection of head 1 maps 4 values to 3; size 4 in 2 heads "
       "takes 4 to 2"},
      {"output merge that changes the size",
       [](Everything& e) { e.Attention->OutputMerge = linear::New<F>(4, 5); },
       "multiheadattention: the output merge maps 4 values to 5"},
  };
  // Every case starts from a new model. A model that loads whole shows the error comes from the
  // damage alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Build<F>();
    std::stringstream file;
    ASSERT_TRUE(Dump(*e, file).ok());
    ASSERT_TRUE(Load<Everything>(file).ok());  // whole, it loads
    c.damage(*e);
    // A new stream keeps the second dump from landing after the first.
    file = std::stringstream();
    ASSERT_TRUE(Dump(*e, file).ok());
    auto loaded = Load<Everything>(file);
    // A load that wrongly succeeds gives "(loaded)", which contains no cause and so fails the
    // check.
    EXPECT_THAT(loaded.ok() ? "(loaded)" : loaded.error().message(), ::testing::HasSubstr(c.cause));
  }
}

}  // namespace
}  // namespace mirel::nn
