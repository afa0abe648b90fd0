#include "draventa/pkg/tasks/textencoding/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>

#include "draventa/pkg/tasks/model_folder.h"
#include "mirel/ag/scheduler.h"
#include "mirel/nn/modelfile.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::textencoding::bert {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

std::vector<double> Values(const Response& r) { return r.Vector->Data().F64().ToVector(); }

void ExpectNear(const std::vector<double>& got, const nlohmann::json& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i].get<double>(), tol) << "at " << i;
}

std::unique_ptr<TextEncoding> MustLoad(const std::filesystem::path& folder) {
  auto task = LoadTextEncoding(folder.string());
  EXPECT_TRUE(task.ok()) << task.error().message();
  return task.ok() ? std::move(task).value() : nullptr;
}

template <class T>
class TextEncodingWidthTest : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TextEncodingWidthTest, Widths);

// Every pooling strategy of every input with a text matches the reference model, at both widths;
// the fixture's tokenizer lower-cases ("The" is not in the vocabulary, "the" is).
TYPED_TEST(TextEncodingWidthTest, MatchesReferenceVectors) {
  TempFolder dir;
  ConvertedFixture<TypeParam>("bert_model", dir.path());
  auto task = MustLoad(dir.path());
  ASSERT_NE(task, nullptr);
  const nlohmann::json expected = ReadJSON(FixtureDir("bert_model") / "expected.json");
  int checked = 0;
  for (const auto& input : expected["inputs"]) {
    if (!input.contains("text")) continue;
    for (int strategy = 0; strategy < 4; ++strategy) {
      SCOPED_TRACE(input["text"].get<std::string>() + " / " + std::to_string(strategy));
      auto r =
          task->Encode(common::context::Background(), input["text"].get<std::string>(), strategy);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ExpectNear(Values(*r), input["pooling"][std::to_string(strategy)], 1e-5);
      ++checked;
    }
  }
  EXPECT_GT(checked, 4);  // the empty text and a sentence at least
}

class TextEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override { ConvertedFixture("bert_model", dir_.path()); }
  TempFolder dir_;
};

TEST_F(TextEncodingTest, LowerCasingFollowsTokenizerConfig) {
  auto task = MustLoad(dir_.path());
  auto upper = task->Encode(common::context::Background(), "THE CAT SAT", 1);
  auto lower = task->Encode(common::context::Background(), "the cat sat", 1);
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_EQ(Values(*upper), Values(*lower));

  EditJSON(dir_.path() / "tokenizer_config.json",
           [](nlohmann::json& j) { j.erase("do_lower_case"); });
  auto cased = MustLoad(dir_.path());
  auto kept =
      cased->Encode(common::context::Background(), "THE CAT SAT", 1);  // three "[UNK]" pieces
  ASSERT_TRUE(kept.ok());
  EXPECT_NE(Values(*kept), Values(*lower));
  auto unk = cased->Encode(common::context::Background(), "[UNK] [UNK] [UNK]", 1);
  ASSERT_TRUE(unk.ok());
  EXPECT_EQ(Values(*kept), Values(*unk));
}

TEST_F(TextEncodingTest, LengthGuardCountsBothMarkers) {
  auto task = MustLoad(dir_.path());  // max_position_embeddings 16
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "cat ";
    return s;
  };
  EXPECT_TRUE(task->Encode(common::context::Background(), words(14), 0).ok());
  auto r = task->Encode(common::context::Background(), words(15), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input sequence too long: 17 > 16");
  EXPECT_TRUE(r.error().Is(ErrInputTooLong()));
  // The task stays usable.
  EXPECT_TRUE(task->Encode(common::context::Background(), "the dog", 0).ok());
}

TEST_F(TextEncodingTest, InvalidPoolingStrategyGivesNoVector) {
  auto task = MustLoad(dir_.path());
  auto r = task->Encode(common::context::Background(), "the cat", 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bert: invalid pooling strategy");
  auto avgmax = task->Encode(common::context::Background(), "the cat", 3);
  ASSERT_TRUE(avgmax.ok());
  EXPECT_EQ(Values(*avgmax).size(), 16u);
}

// In a cased model folder a "[SEP]" written in the text stays one piece and starts a new segment:
// as many segments as the model has token types are encoded, one more is an error (it stopped the
// program), and the task stays usable.
TEST(TextEncodingSegmentsTest, SeparatorsInTextPastTheTokenTypesFail) {
  TempFolder dir;
  ConvertedHead("heads_cased", "token_classification", dir.path());  // type_vocab_size 2
  auto task = MustLoad(dir.path());
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* text;
    const char* error;  // empty: encoded
  };
  const Case cases[] = {
      {"a [SEP] b", ""},
      {"a [SEP] b [SEP] c", "bert: word piece 5 is in segment 2; the model has 2 segment types"},
      {"[SEP] [SEP]", "bert: word piece 3 is in segment 2; the model has 2 segment types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = task->Encode(common::context::Background(), c.text, 0);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(task->Encode(common::context::Background(), "a b c", 0).ok());
}

TEST(LoadTextEncodingTest, FailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* prefix;
    const char* detail;
  };
  const Case cases[] = {
      {"no vocabulary", [](const auto& d) { std::filesystem::remove(d / "vocab.txt"); },
       "failed to load vocabulary for text encoding: ", "vocab.txt"},
      {"no tokenizer config",
       [](const auto& d) { std::filesystem::remove(d / "tokenizer_config.json"); },
       "failed to load tokenizer config for text encoding: ", "tokenizer_config.json"},
      {"fractional max length",
       [](const auto& d) {
         WriteText(d / "tokenizer_config.json", R"({"model_max_length": 1.5})");
       },
       "failed to load tokenizer config for text encoding: ", ""},
      {"no model file", [](const auto& d) { std::filesystem::remove(d / "mirel_model.bin"); },
       "failed to load bert model: ", "mirel_model.bin"},
      {"cut model file",
       [](const auto& d) { std::filesystem::resize_file(d / "mirel_model.bin", 100); },
       "failed to load bert model: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    ConvertedFixture("bert_model", dir.path());
    c.damage(dir.path());
    auto task = LoadTextEncoding(dir.path().string());
    ASSERT_FALSE(task.ok());
    EXPECT_THAT(task.error().message(), StartsWith(c.prefix));
    EXPECT_THAT(task.error().message(), HasSubstr(c.detail));
  }
}

// A folder converted without "architectures" (or with "BertBase" first) stores the bare model,
// which reads as a sequence-encoding record without its BERT part: a clear error, not a crash.
TEST(LoadTextEncodingTest, BareModelFileIsRefused) {
  for (bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "no architectures" : "BertBase");
    TempFolder dir;
    CopyFixture("bert_model", dir.path());
    EditJSON(dir.path() / "config.json", [&](nlohmann::json& j) {
      if (absent) {
        j.erase("architectures");
      } else {
        j["architectures"] = {"BertBase"};
      }
    });
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(converter::bert::Convert<float>(dir.path().string(), true).ok());
    ::testing::internal::GetCapturedStdout();
    auto task = LoadTextEncoding(dir.path().string());
    ASSERT_FALSE(task.ok());
    EXPECT_THAT(task.error().message(), StartsWith("failed to load bert model: "));
  }
}

// A damaged record in the model file (an activation of no known kind, on which the first encoding
// would have stopped the program) is a load error that names the file and the way out.
TEST(LoadTextEncodingTest, DamagedModelRecordNamesTheFileAndTheWayOut) {
  TempFolder dir;
  ConvertedFixture("bert_model", dir.path());
  const std::string file = (dir.path() / "mirel_model.bin").string();
  auto model = mirel::nn::LoadFromFile<models::bert::ModelForSequenceEncoding>(file);
  ASSERT_TRUE(model.ok()) << model.error().message();
  auto& mlp = (*model)->Bert->Encoder->Layers[0]->FF->MLP;
  static_cast<mirel::nn::activation::Model&>(*mlp[1]).Activation = 99;
  ASSERT_TRUE(mirel::nn::DumpToFile(**model, file).ok());
  auto task = LoadTextEncoding(dir.path().string());
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().message(),
            "failed to load bert model: \"" + file +
                "\": bert.ModelForSequenceEncoding.Bert: bert.Model.Encoder: bert.Encoder.Layers: "
                "bert.EncoderLayer.FF: bert.FeedForwardBlock.MLP: activation: unknown kind 99 "
                "(removing the model folder \"" +
                dir.path().string() + "\" fetches its files again)");
}

// A model file written from another head reads through the shared BERT part.
TEST(LoadTextEncodingTest, ReadsTheBertPartOfAnotherHead) {
  TempFolder dir;
  ConvertedFixture("bert_sequence_classification", dir.path());
  auto task = MustLoad(dir.path());
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->Encode(common::context::Background(), "the cat sat", 0).ok());
}

// One task encodes from several threads at once (threads of their own, and the items of
// ForEachConcurrently as the embedding command runs them) and gives every thread the vectors and
// errors of one-at-a-time encoding, bit for bit.
TEST_F(TextEncodingTest, EncodesFromSeveralThreadsAtOnce) {
  auto task = MustLoad(dir_.path());
  const std::vector<std::string> texts = {
      "the cat sat on the mat", "hello world", "who plays here ?", "",
      "the dog ran the cat sat the dog ran the cat sat on a mat",  // too long
      "what is good , what is bad", "THE DOG IS PLAYING"};
  std::vector<std::string> want;
  auto encode = [&](const std::string& text) {
    auto r = task->Encode(common::context::Background(), text, 0);
    if (!r.ok()) return r.error().message();
    std::string bits;
    for (float v : r->Vector->Data().F32())
      bits += std::to_string(std::bit_cast<std::uint32_t>(v)) + ' ';
    return bits;
  };
  for (const std::string& t : texts) want.push_back(encode(t));
  ASSERT_THAT(want[4], StartsWith("input sequence too long"));

  constexpr int kRounds = 20;
  const int n = kRounds * static_cast<int>(texts.size());
  std::vector<std::string> got(static_cast<std::size_t>(n));
  mirel::ag::ForEachConcurrently(n, [&](int i) {
    got[static_cast<std::size_t>(i)] = encode(texts[static_cast<std::size_t>(i) % texts.size()]);
  });
  std::vector<std::thread> threads;
  std::vector<std::string> got_threads(static_cast<std::size_t>(4 * texts.size()));
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < texts.size(); ++k)
        got_threads[t * texts.size() + k] = encode(texts[(k + t) % texts.size()]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i) % texts.size()]);
  for (std::size_t t = 0; t < 4; ++t) {
    for (std::size_t k = 0; k < texts.size(); ++k)
      EXPECT_EQ(got_threads[t * texts.size() + k], want[(k + t) % texts.size()]);
  }
}

}  // namespace
}  // namespace draventa::tasks::textencoding::bert
