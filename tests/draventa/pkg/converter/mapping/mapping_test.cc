#include "draventa/pkg/converter/mapping/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirel/nn/activation/activation.h"
#include "mirel/nn/module.h"
#include "testing/temp_folder.h"

namespace draventa::converter::mapping {
namespace {

namespace fs = std::filesystem;
namespace nn = mirel::nn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A record of layers, as a converter writes one.
class Chain final : public nn::Model {
 public:
  nn::Module Module;
  nn::ModuleList<nn::StandardModel> Layers;
  template <class A>
  void Fields(A& a) {
    a("Module", Module);
    a("Layers", Layers);
  }
};

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A record that no load would accept (here an ELU layer without its parameter) is refused before
// anything is printed or written, naming the configuration it was built from; one that loads is
// written between the two progress pieces.
TEST(WriteModelTest, RecordsThatWouldNotLoadAreRefused) {
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "loads" : "would not load");
    testing_support::TempFolder dir;
    const std::string config = dir.Write("config.json", "{}");
    const std::string model = dir.File("mirel_model.bin");
    auto record = std::make_shared<Chain>();
    record->Layers.push_back(nn::linear::New<float>(2, 2));
    record->Layers.push_back(
        nn::activation::New(loads ? nn::activation::Tanh : nn::activation::ELU));
    std::vector<std::string> pieces;
    const common::Status s =
        WriteModel(WriterOf(record), "family", config, model,
                   [&pieces](std::string_view text) { pieces.emplace_back(text); });
    if (loads) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_THAT(pieces, ElementsAre("Serializing model to \"" + model + "\"... ", "Done.\n"));
      EXPECT_TRUE(nn::LoadFromFile<Chain>(model).ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(),
                HasSubstr("\"" + config + "\": family: the converted model would not load: "));
    EXPECT_THAT(s.error().message(), HasSubstr("activation: ELU takes 1 parameter"));
    EXPECT_THAT(s.error().message(),
                HasSubstr("(removing the model folder \"" + dir.path().string() + "\""));
    EXPECT_TRUE(pieces.empty());
    EXPECT_THAT(FilesIn(dir.path()), ElementsAre("config.json"));
  }
}

// Costs are counted without overflow, whatever the sizes; a model may cost up to 32 times the
// checkpoint's values (4 bytes each), and no matrix may hold more than a matrix can.
TEST(ModelCostTest, BoundsTheModelByItsCheckpoint) {
  const std::int64_t kBig = INT64_MAX / 2;
  ModelCost cost;
  cost.Add(2, 3, 4).Add(-1, 100, 100).Add(5, -3, 7);
  EXPECT_EQ(cost.total(), 2 * (12 + ModelCost::kMatrixCost) + 5 * ModelCost::kMatrixCost);
  EXPECT_EQ(cost.largest(), 12u);
  ModelCost twice;
  twice.Add(2, cost).Add(0, ModelCost().Add(1, 1000, 1000));
  EXPECT_EQ(twice.total(), 2 * cost.total());
  EXPECT_EQ(twice.largest(), 12u);
  ModelCost huge;
  huge.Add(kBig, kBig, kBig).Add(kBig, huge);
  EXPECT_EQ(huge.total(), UINT64_MAX);
  EXPECT_EQ(huge.largest(), UINT64_MAX);

  struct Case {
    std::int64_t rows, cols;
    std::uint64_t bytes;
    const char* message;  // empty: fits
  };
  const std::uint64_t one_matrix = 1000 * 1000 + ModelCost::kMatrixCost;
  const Case cases[] = {
      {1000, 1000, one_matrix / 8, ""},  // 32 times the 4-byte values
      {1000, 1000, one_matrix / 8 - 4,
       "fam: the sizes describe a model of about 1000064 values, more than the checkpoint of "
       "125004 bytes can fill"},
      {INT_MAX, 1, UINT64_MAX, ""},
      {INT_MAX, 2, UINT64_MAX,
       "fam: the sizes describe a matrix of 4294967294 values; a matrix holds at most 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " for " << c.bytes);
    const common::Status s = CheckModelCost("fam", ModelCost().Add(1, c.rows, c.cols), c.bytes);
    if (*c.message == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

// The kinds that take parameters are refused by name; the others, in either spelling, pass.
TEST(CheckActivationTest, KindsWithParametersAreRefused) {
  for (const char* name : {"celu", "ELU", "elu", "swishb", "LeakyReLU", "selu", "SoftPlus",
                           "softshrink", "threshold"}) {
    const common::Status s = CheckActivation("bert", "hidden_act", name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message(), std::string("bert: \"hidden_act\" \"") + name +
                                       "\" needs parameters that the converter cannot give");
  }
  for (const char* name :
       {"identity", "Tan", "tanh", "sigmoid", "hardsigmoid", "hardtanh", "softsign", "relu", "GELU",
        "gelu", "positiveelu", "swish", "silu", "mish", "softmax", "logsoftmax", "sparsemax"}) {
    EXPECT_TRUE(CheckActivation("bart", "activation_function", name).ok()) << name;
  }
  const common::Status s = CheckActivation("bart", "activation_function", "gelu_new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "bart: invalid \"activation_function\": activation: unknown activation function "
            "gelu_new");
}

}  // namespace
}  // namespace draventa::converter::mapping
