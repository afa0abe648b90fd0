/*
 * Tests the BART-family checkpoint converter end to end: each test copies a fixture folder
 * (config.json and a PyTorch checkpoint) into its own temporary folder, runs Convert, and then
 * loads or inspects the written mirel_model.bin. Good conversions are compared with reference
 * values in expected.json for encoder rows, decoder rows, classifier logits and greedy and beam
 * decodes. Broken configurations and checkpoints must fail with a message that names the file at
 * fault and ends with the hint to remove the model folder, print nothing, and leave no new or
 * changed model file. Tests that reconvert capture stdout first so that any progress output can be
 * asserted empty.
 */
#include "draventa/pkg/converter/bart/bart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "draventa/pkg/converter/checkpoint_edit.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "draventa/pkg/models/bart/bart.h"
#include "mirel/nn/modelfile.h"
#include "testing/temp_folder.h"

namespace draventa::converter::bart {
namespace {

namespace fs = std::filesystem;
namespace mb = draventa::models::bart;
namespace gu = draventa::generationutils;
using mirel::mat::TensorPtr;
using test_checkpoints::DropTensors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Root of the fixture folders, built from the KESTRUNE_SOURCE_DIR macro; tests only read from here
// and copy into temporary folders before any conversion writes.
const fs::path kFixtures = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart";

// A fresh copy of a fixture folder.
class Folder {
 public:
  // A fixture name starting with "broken" takes its checkpoint from the broken folder but its
  // config.json from bart_generation; whichever checkpoint file is chosen is copied under the name
  // pytorch_model.bin, the name the conversion reads.
  explicit Folder(const std::string& fixture, const char* checkpoint = "pytorch_model.bin") {
    const fs::path src = kFixtures / (fixture.starts_with("broken") ? "broken" : fixture);
    fs::copy_file(kFixtures / (fixture.starts_with("broken") ? "bart_generation" : fixture) /
                      "config.json",
                  temp_.path() / "config.json");
    fs::copy_file(src / checkpoint, temp_.path() / "pytorch_model.bin");
  }
  std::string path() const { return temp_.path().string(); }
  // The file Convert writes; failing conversions are checked against its earlier bytes.
  std::string model() const { return (temp_.path() / "mirel_model.bin").string(); }
  // Used to assert that a refused conversion wrote nothing.
  bool HasModel() const { return fs::exists(temp_.path() / "mirel_model.bin"); }
  // Reads into an ordered_json so key order survives the rewrite; the input stream is closed in
  // its own scope before the same file is truncated and written back, indented by 2.
  void EditConfig(const std::function<void(nlohmann::ordered_json&)>& edit) {
    nlohmann::ordered_json j;
    {
      std::ifstream in(temp_.path() / "config.json");
      in >> j;
    }
    edit(j);
    std::ofstream(temp_.path() / "config.json") << j.dump(2);
  }

 private:
  // Each Folder has its own temporary folder, so cases run in one loop never see one another's
  // files.
  testing_support::TempFolder temp_;
};

// nlohmann::json::parse throws on an empty or malformed stream, so a missing expected.json fails
// the test rather than comparing against nothing.
nlohmann::json Expected(const std::string& fixture) {
  std::ifstream in(kFixtures / fixture / "expected.json");
  return nlohmann::json::parse(in);
}

// Flattens a tensor through its F64 view, the form every numeric comparison in this file uses.
std::vector<double> Values(const TensorPtr& t) { return t->Data().F64().ToVector(); }

// ASSERT inside a void helper only returns from the helper; the caller carries on, and `what` plus
// the index name the first element out of tolerance.
void ExpectNear(const std::vector<double>& got, const nlohmann::json& want, double tol,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i].get<double>(), tol) << what << " [" << i << "]";
  }
}

// Loads the file as record type R; a failed load is reported as a test failure and gives null, so
// callers can ASSERT_NE on the result. The same file can be loaded as different record types.
template <class R>
std::shared_ptr<R> Load(const Folder& f) {
  auto r = mirel::nn::LoadFromFile<R>(f.model());
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return nullptr;
  return *r;
}

// The converter writes the model file as it encodes it; the file must hold exactly the bytes that
// the library's in-memory builder gives for the record read back from it.
template <class R>
void ExpectLibraryEncoding(const R& record, const std::string& path) {
  std::ostringstream memory;
  ASSERT_TRUE(mirel::nn::Dump(record, memory).ok());
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Sizes are compared first for a short message; the bytes are then compared with EXPECT_TRUE so
  // gtest does not print two large binary strings on a mismatch.
  ASSERT_EQ(file.size(), memory.str().size());
  EXPECT_TRUE(file == memory.str());
}

// Beam search over a decoding session of the model, as the text-generation task runs it: each
// beam feeds its last token with the cache of its parent.
gu::DecodeResult Generate(const mb::ModelForConditionalGeneration& m, const std::vector<int>& ids,
                          int beams) {
  const mb::Config& c = m.Bart->Config;
  // The session is started once over the source ids with the beam count; its Next serves every
  // step of the search below.
  auto session = mb::DecodingSession::Start(m, ids, nullptr, true, beams);
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return {};
  gu::BeamSearchDecoder d;
  // Every search setting comes from the configuration stored in the model, so the decode follows
  // the stored settings, length penalty and n-gram blocking included.
  d.Config.NumBeams = beams;
  d.Config.MaxLength = c.MaxLength;
  d.Config.MinLength = c.MinLength;
  d.Config.EosTokenID = c.EosTokenID;
  d.Config.PadTokenID = c.PadTokenID;
  d.Config.DecoderStartTokenID = c.DecoderStartTokenID;
  d.Config.LengthPenalty = c.LengthPenalty;
  d.Config.EarlyStopping = c.EarlyStopping;
  d.Config.NoRepeatNGramSize = c.NoRepeatNGramSize;
  d.SelectNext = gu::SelectNextTopK;
  // Predict receives every live sequence and, for each, the index of the beam it came from; the
  // parents let Next pick which cache each row continues.
  d.Predict = [&](const std::vector<std::vector<int>>& seqs, const std::vector<int>& parents) {
    return session->Next(seqs, parents);
  };
  // On failure an empty result is returned, which ExpectDecode's size check then reports against
  // the reference.
  auto r = d.Decode({});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : gu::DecodeResult{};
}

void ExpectDecode(const gu::DecodeResult& got, const nlohmann::json& want, const std::string& what) {
  // Only finite scores are compared: hypotheses flushed with -inf scores have arbitrary tokens.
  std::vector<std::vector<int>> want_seqs;
  std::vector<double> want_scores;
  // A reference score that is null or not finite is skipped together with its sequence, keeping
  // want_seqs and want_scores aligned index by index.
  for (std::size_t i = 0; i < want["scores"].size(); ++i) {
    if (want["scores"][i].is_number() && std::isfinite(want["scores"][i].get<double>())) {
      want_seqs.push_back(want["sequences"][i].get<std::vector<int>>());
      want_scores.push_back(want["scores"][i].get<double>());
    }
  }
  // got may hold more hypotheses than the finite ones kept; comparison is by position, so the kept
  // ones are matched against the leading entries of got.
  ASSERT_GE(got.Sequences.size(), want_seqs.size()) << what;
  for (std::size_t i = 0; i < want_seqs.size(); ++i) {
    EXPECT_EQ(got.Sequences[i], want_seqs[i]) << what << " hypothesis " << i;
    EXPECT_NEAR(got.Scores[i], want_scores[i], 1e-5) << what << " hypothesis " << i;
  }
}

// Log-probabilities against the reference's, where null stands for -inf.
void ExpectLogProbs(const TensorPtr& got_tensor, const nlohmann::json& want, const std::string& what) {
  const std::vector<double> got = Values(got_tensor);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // JSON has no infinity, so the reference writes -inf as null; only a negative infinity passes
    // there, since ASSERT_NEAR cannot compare infinities.
    if (want[i].is_null()) {
      EXPECT_TRUE(std::isinf(got[i]) && got[i] < 0) << what << " [" << i << "] " << got[i];
    } else {
      ASSERT_NEAR(got[i], want[i].get<double>(), 1e-5) << what << " [" << i << "]";
    }
  }
}

// A decoding step fed several tokens at once projects its first state and returns a cache of all
// of them: the next single-token step continues after the last.
void ExpectSeveralTokenStep(const mb::ModelForConditionalGeneration& m, const std::vector<int>& ids,
                            const nlohmann::json& want, const std::string& what) {
  // One decoding function over the source ids; each call takes a list of requests (tokens, current
  // length, cache) and returns one result per request.
  auto step = m.DecodingFunc(ids, nullptr, true);
  ASSERT_TRUE(step.ok());
  const auto tokens = want["tokens"].get<std::vector<int>>();
  // A single request feeding all reference tokens at once, starting at length 1 with an empty
  // cache.
  auto first = (*step)({{tokens, 1, {}}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  ExpectLogProbs((*first)[0].LogProbRaw, want["first"], what + " several tokens");
  // The returned cache covers every fed token, so the next step sits at tokens+1; three tokens put
  // it at length 4.
  const int cur_len = static_cast<int>(tokens.size()) + 1;
  auto next = (*step)({{{want["next_token"].get<int>()}, cur_len, (*first)[0].NextCache}});
  ASSERT_TRUE(next.ok()) << next.error().message();
  ExpectLogProbs((*next)[0].LogProbRaw, want["next"], what + " token after them");
}

TEST(BartConvertTest, FamiliesMatchTheTorchReference) {
  // Each family fixture is converted as float and compared with its torch reference within 1e-5.
  for (const char* fixture : {"bart_generation", "marian", "pegasus", "bart_classification"}) {
    SCOPED_TRACE(fixture);
    Folder f(fixture);
    // false keeps an existing model file, but each Folder is a fresh copy, so a file is always
    // written here.
    ASSERT_TRUE(Convert<float>(f.path(), false).ok());
    const nlohmann::json want = Expected(fixture);
    std::shared_ptr<mb::Model> model;
    std::shared_ptr<mb::ModelForConditionalGeneration> gen;
    std::shared_ptr<mb::ModelForSequenceClassification> cls;
    // The classification fixture loads as a sequence-classification record and must have its
    // Classifier; the others load as generation records and must have a Projection. `model` keeps
    // the shared base for the checks common to both.
    if (std::string(fixture) == "bart_classification") {
      cls = Load<mb::ModelForSequenceClassification>(f);
      ASSERT_NE(cls, nullptr);
      ASSERT_NE(cls->Classifier, nullptr);
      model = cls->Bart;
    } else {
      gen = Load<mb::ModelForConditionalGeneration>(f);
      ASSERT_NE(gen, nullptr);
      ASSERT_NE(gen->Projection, nullptr);
      model = gen->Bart;
    }
    if (gen) ExpectLibraryEncoding(*gen, f.model());
    if (cls) ExpectLibraryEncoding(*cls, f.model());
    // Every test here binds the shared embeddings of a loaded model before running its passes.
    model->BindSharedEmbeddings();
    // Each reference input gives its ids and the expected values of every stage; `what` names the
    // fixture and the ids in failure messages.
    for (const auto& in : want["inputs"]) {
      const auto ids = in["ids"].get<std::vector<int>>();
      const std::string what = std::string(fixture) + " " + in["ids"].dump();
      auto enc = model->Encoder->Encode(ids);
      ASSERT_TRUE(enc.ok()) << enc.error().message();
      ExpectNear(Values(*enc), in["encoder"], 1e-5, what + " encoder");
      auto dec = model->ForwardRows(ids);
      ASSERT_TRUE(dec.ok());
      ExpectNear(Values(*dec), in["decoder"], 1e-5, what + " decoder");
      // Classification inputs end at the logits and carry no decoding references.
      if (cls != nullptr) {
        auto logits = cls->Forward(ids);
        ASSERT_TRUE(logits.ok());
        ExpectNear(Values(*logits), in["logits"], 1e-5, what + " logits");
        continue;
      }
      // Multi-token steps are checked only for inputs whose reference has a several_tokens entry.
      if (in.contains("several_tokens")) ExpectSeveralTokenStep(*gen, ids, in["several_tokens"], what);
      // One beam is the greedy decode; the four-beam decode is compared with the reference's beam
      // search.
      ExpectDecode(Generate(*gen, ids, 1), in["greedy"], what + " greedy");
      ExpectDecode(Generate(*gen, ids, 4), in["beam4"], what + " 4 beams");
    }
  }
}

TEST(BartConvertTest, IncrementalStepsMatchTheFullPass) {
  // Converted as double so the incremental and full passes can be held to 1e-10.
  for (const char* fixture : {"bart_generation", "pegasus"}) {
    SCOPED_TRACE(fixture);
    Folder f(fixture);
    ASSERT_TRUE(Convert<double>(f.path(), false).ok());
    auto gen = Load<mb::ModelForConditionalGeneration>(f);
    ASSERT_NE(gen, nullptr);
    gen->Bart->BindSharedEmbeddings();
    const mb::Decoder& dec = *gen->Bart->Decoder;
    std::vector<int> src = {5, 17, 9, 33, 2};
    std::vector<int> tgt = {2, 11, 30, 4, 8};
    auto e = gen->Bart->Encoder->Encode(src);
    ASSERT_TRUE(e.ok());
    // One decoder pass over all five target tokens, from length 1 with an empty cache; its rows
    // are laid end to end, d values per token.
    auto full = dec.Decode(*e, tgt, 1, {});
    ASSERT_TRUE(full.ok());
    const std::vector<double> rows = Values(full->first);
    const std::size_t d = rows.size() / tgt.size();
    mb::Cache cache;
    // Feeding one token at a time at length t+1 with the previous step's cache must reproduce row
    // t of the full pass; at t=2 token 30 is fed at length 3 and compared with rows[2d] to
    // rows[3d-1].
    for (std::size_t t = 0; t < tgt.size(); ++t) {
      auto step = dec.Decode(*e, std::vector<int>{tgt[t]}, static_cast<int>(t + 1), cache);
      ASSERT_TRUE(step.ok());
      const std::vector<double> got = Values(step->first);
      ASSERT_EQ(got.size(), d);
      for (std::size_t j = 0; j < d; ++j) ASSERT_NEAR(got[j], rows[t * d + j], 1e-10) << t;
      // Each step's cache is carried into the next; without it the step would see no earlier
      // tokens.
      cache = step->second;
    }

    // Two beams continuing from one cache: independent new caches, the shared one unchanged.
    auto step = *gen->DecodingFunc(src, nullptr, true);
    // Row count of the cached self-attention keys of the first layer's first head.
    const int before = cache.Layers[0].first.heads[0].Keys->Value()->Shape()[0];
    // Two beams continue from one cache with different tokens, 7 and 9.
    auto outs = step({{{7}, 6, cache}, {{9}, 6, cache}});
    ASSERT_TRUE(outs.ok());
    EXPECT_EQ(cache.Layers[0].first.heads[0].Keys->Value()->Shape()[0], before);
    const auto& a = (*outs)[0].NextCache.Layers[0].first.heads[0].Keys;
    const auto& b = (*outs)[1].NextCache.Layers[0].first.heads[0].Keys;
    EXPECT_NE(a, b);
    // Each new cache has exactly one more key row than the one it continued from.
    EXPECT_EQ(a->Value()->Shape()[0], before + 1);
    // The last key values differ because the fed tokens differ.
    EXPECT_NE(Values(a).back(), Values(b).back());
    // The cross-attention keys are computed once and reused.
    EXPECT_EQ((*outs)[0].NextCache.Layers[1].second.heads[0].Keys, cache.Layers[1].second.heads[0].Keys);
    // Every cache holds plain values, whichever way the step was decoded: a cache of operator
    // nodes would keep the graph behind them, every earlier step's caches with it, and grow with
    // the square of the length.
    for (const mb::Cache* c : {&cache, &(*outs)[0].NextCache, &(*outs)[1].NextCache}) {
      for (const auto& [self, cross] : c->Layers) {
        for (const auto* m : {&self, &cross}) {
          for (const auto& head : m->heads) {
            // A successful cast to Matrix means the cached keys and values are plain matrices
            // rather than operator nodes.
            EXPECT_NE(std::dynamic_pointer_cast<mirel::mat::Matrix>(head.Keys), nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<mirel::mat::Matrix>(head.Values), nullptr);
          }
        }
      }
    }
  }
}

// Convert logs one JSON object per stderr line; the test gathers the parameters named in
// "parameter not initialized" and "parameter not mapped" lines and checks both sets exactly for
// the generation checkpoint.
TEST(BartConvertTest, MappingCoversEveryCheckpointEntry) {
  Folder f("bart_generation");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Convert<float>(f.path(), false).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Standard output carries only the one serialization line, quoting the model path.
  EXPECT_EQ(out, "Serializing model to \"" + f.model() + "\"... Done.\n");
  std::set<std::string> not_initialized, not_mapped;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Every stderr line must parse as JSON; any other line makes parse throw and fails the test.
    auto j = nlohmann::json::parse(line);
    // value() gives an empty string for a line without a message, so such lines are ignored.
    if (j.value("message", "") == "parameter not initialized") not_initialized.insert(j["parameter"]);
    if (j.value("message", "") == "parameter not mapped") not_mapped.insert(j["parameter"]);
  }
  // The generation checkpoint fills neither the classification head nor the final layer norms of
  // either side.
  EXPECT_THAT(not_initialized,
              UnorderedElementsAre("classification_head.dense.weight", "classification_head.dense.bias",
                                   "classification_head.out_proj.weight",
                                   "classification_head.out_proj.bias", "model.encoder.layer_norm.weight",
                                   "model.encoder.layer_norm.bias", "model.decoder.layer_norm.weight",
                                   "model.decoder.layer_norm.bias"));
  // Its tied embedding copies, position tables and lm_head are read by nothing in the record.
  EXPECT_THAT(not_mapped,
              UnorderedElementsAre("model.encoder.embed_tokens.weight", "model.decoder.embed_tokens.weight",
                                   "model.encoder.embed_positions.weight",
                                   "model.decoder.embed_positions.weight", "lm_head.weight"));
}

// The head written follows the first entry of "architectures": a generation one fills Projection,
// a classification one fills Classifier, MarianMTModel counts as generation, and no key gives
// neither. Both record types are loaded from each file, and the head the file lacks is checked to
// be null.
TEST(BartConvertTest, RecordChosenByTheFirstArchitecture) {
  struct Case {
    const char* fixture;
    std::vector<std::string> architectures;  // empty: no key
    bool generation, classification;
  } cases[] = {
      {"bart_generation", {}, false, false},
      {"bart_generation",
       {"BartForConditionalGeneration", "BartForSequenceClassification"},
       true,
       false},
      {"bart_classification",
       {"BartForSequenceClassification", "BartForConditionalGeneration"},
       false,
       true},
      {"bart_generation", {"MarianMTModel"}, true, false},
  };
  for (const Case& c : cases) {
    Folder f(c.fixture);
    // The whole key is erased for the empty case, since an empty list is refused.
    f.EditConfig([&](auto& j) {
      if (c.architectures.empty()) {
        j.erase("architectures");
      } else {
        j["architectures"] = c.architectures;
      }
    });
    ASSERT_TRUE(Convert<float>(f.path(), false).ok());
    auto gen = Load<mb::ModelForConditionalGeneration>(f);
    auto cls = Load<mb::ModelForSequenceClassification>(f);
    EXPECT_EQ(gen->Projection != nullptr, c.generation);
    EXPECT_EQ(cls->Classifier != nullptr, c.classification);
    // With no architectures the file still loads as a base model with an encoder.
    if (c.architectures.empty()) {
      auto base = Load<mb::Model>(f);
      ASSERT_NE(base, nullptr);
      EXPECT_NE(base->Encoder, nullptr);
    }
  }
}

// With overwrite false an existing file, even the four-byte text "keep", is left untouched and
// Convert still reports success; with true it is replaced by a real model of more than 1000 bytes.
TEST(BartConvertTest, ExistingModelFileIsKeptUnlessOverwritten) {
  Folder f("marian");
  std::ofstream(f.model()) << "keep";
  ASSERT_TRUE(Convert<float>(f.path(), false).ok());
  std::ifstream in(f.model());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  ASSERT_TRUE(Convert<float>(f.path(), true).ok());
  EXPECT_GT(fs::file_size(f.model()), 1000u);
}

// Broken inputs give an error that names the file at fault and the way out; nothing is written.
// Once the checkpoint has read whole, an entry of another size than the configuration gives its
// part is the fault of the configuration; an entry that the checkpoint lacks is its own.
TEST(BartConvertTest, BrokenInputsGiveErrorsAndNoModelFile) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  constexpr const char* kConfig = "config.json";
  constexpr const char* kCheckpoint = "pytorch_model.bin";
  struct Case {
    const char* name;
    const char* checkpoint;
    Edit edit;
    const char* message;
    const char* file;  // the file that the message names
  } cases[] = {
      {"empty architectures", "pytorch_model.bin",
       [](auto& j) { j["architectures"] = nlohmann::json::array(); },
       "bart: empty \"architectures\" list", kConfig},
      {"unknown architecture", "pytorch_model.bin",
       [](auto& j) { j["architectures"] = {"T5Model"}; }, "bart: unsupported architecture T5Model",
       kConfig},
      {"zero heads", "pytorch_model.bin", [](auto& j) { j["decoder_attention_heads"] = 0; },
       "bart: invalid \"decoder_attention_heads\" 0; at least 1 needed", kConfig},
      {"heads do not divide the width", "pytorch_model.bin",
       [](auto& j) { j["encoder_attention_heads"] = 3; },
       "\"d_model\" 16 is not a multiple of \"encoder_attention_heads\" 3", kConfig},
      {"projection not cut into heads", "pytorch_model.bin",
       [](auto& j) {
         // A width of 15 divides into 5 heads, but the checkpoint's 16-value biases do not, so the
         // failure names the projection and blames the configuration.
         j["d_model"] = 15;
         j["encoder_attention_heads"] = 5;
         j["decoder_attention_heads"] = 5;
       },
       "model.encoder.layers.0.self_attn.q_proj.bias holds 16 values, which cannot be cut into 5 "
       "heads",
       kConfig},
      {"short token table", "pytorch_model.bin", [](auto& j) { j["vocab_size"] = 41; },
       "bart: model.shared.weight holds 640 values; 41 rows of 16 need 656", kConfig},
      {"short position table", "pytorch_model.bin",
       [](auto& j) { j["max_position_embeddings"] = 41; },
       "bart: model.encoder.embed_positions.weight holds 672 values; 43 rows of 16 need 688",
       kConfig},
      {"size mismatch", "pytorch_model.bin", [](auto& j) { j["decoder_ffn_dim"] = 20; },
       "dim mismatch", kConfig},
      {"unknown activation", "pytorch_model.bin",
       [](auto& j) { j["activation_function"] = "gelu_new2"; },
       "unknown activation function gelu_new2", kConfig},
      {"padding id outside the vocabulary", "pytorch_model.bin",
       [](auto& j) { j["pad_token_id"] = 40; },
       "bart: \"pad_token_id\" 40 is outside the token table of 40 ids", kConfig},
      {"no token table", "no_shared.bin", nullptr, "bart: checkpoint lacks \"model.shared.weight\"",
       kCheckpoint},
      {"no projections in a layer", "no_projection.bin", nullptr,
       "model.decoder.layers.1.encoder_attn.q_proj.bias holds 0 values", kCheckpoint},
      {"no checkpoint", "", nullptr, "No such file", kCheckpoint},
      {"unreadable configuration", "pytorch_model.bin", [](auto& j) { j["d_model"] = "sixteen"; },
       "d_model", kConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any case not using pytorch_model.bin takes its checkpoint from the broken fixtures; the
    // no-checkpoint case copies no_shared.bin only to delete it, leaving a configuration and no
    // checkpoint.
    const bool broken = std::string(c.checkpoint) != "pytorch_model.bin";
    Folder f(broken ? "broken" : "bart_generation", *c.checkpoint ? c.checkpoint : "no_shared.bin");
    if (!*c.checkpoint) fs::remove(fs::path(f.path()) / "pytorch_model.bin");
    if (c.edit) f.EditConfig(c.edit);
    ::testing::internal::CaptureStdout();
    common::Status s = Convert<float>(f.path(), false);
    // A refused conversion prints nothing, not even the serialization line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(s.ok());
    const std::string& message = s.error().message();
    EXPECT_THAT(message, HasSubstr(c.message));
    // Each message names the path of the file at fault and ends with the hint about removing the
    // model folder.
    EXPECT_THAT(message, HasSubstr(f.path() + "/" + c.file));
    EXPECT_THAT(message, HasSubstr(" (removing the model folder \"" + f.path() +
                                   "\" fetches its files again)"));
    EXPECT_FALSE(f.HasModel());
  }
  // A configuration that is no JSON at all.
  Folder f("bart_generation");
  // An unterminated JSON object; even with overwrite on and double values, the parse error names
  // config.json and no file is written.
  std::ofstream(fs::path(f.path()) / "config.json") << "{";
  common::Status s = Convert<double>(f.path(), true);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr(f.path() + "/config.json"));
  EXPECT_FALSE(f.HasModel());
}

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An activation kind that takes parameters (ELU's alpha, say) is named by "activation_function"
// but gets none: its layers would never load. Such a configuration is refused naming the value;
// nothing is printed, no file is left in the folder, and an older model file stays as it was.
// Every kind that takes none converts into a model that loads.
TEST(BartConvertTest, ActivationsThatTakeParametersAreRefused) {
  for (const char* fixture : {"bart_generation", "bart_classification"}) {
    Folder f(fixture);
    ::testing::internal::CaptureStdout();
    // A first good conversion leaves a model file whose bytes must survive every refused
    // reconversion.
    ASSERT_TRUE(Convert<float>(f.path(), false).ok());
    ::testing::internal::GetCapturedStdout();
    const std::string old_model = ReadFile(f.model());
    // Kinds that take parameters, including both "elu" and "ELU", each refused with overwrite on.
    for (const char* name : {"celu", "elu", "ELU", "swishb", "leakyrelu", "selu", "softplus",
                             "SoftShrink", "threshold"}) {
      SCOPED_TRACE(std::string(fixture) + " " + name);
      f.EditConfig([name](auto& j) { j["activation_function"] = name; });
      ::testing::internal::CaptureStdout();
      common::Status s = Convert<float>(f.path(), true);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(),
                  HasSubstr(std::string("bart: \"activation_function\" \"") + name +
                            "\" needs parameters that the converter cannot give"));
      EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
      std::size_t files = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.path())) ++files;
      // config.json, pytorch_model.bin and the earlier model file make three; any other entry is a
      // file left behind by the refused run.
      EXPECT_EQ(files, 3u) << "a file was left in the folder";
    }
    // Kinds without parameters, in mixed case, convert and load back as the fixture's record type.
    for (const char* name : {"relu", "Tanh", "silu", "mish", "sigmoid"}) {
      SCOPED_TRACE(std::string(fixture) + " " + name);
      f.EditConfig([name](auto& j) { j["activation_function"] = name; });
      ::testing::internal::CaptureStdout();
      common::Status s = Convert<float>(f.path(), true);
      ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(s.ok()) << s.error().message();
      if (std::string(fixture) == "bart_generation") {
        EXPECT_NE(Load<mb::ModelForConditionalGeneration>(f), nullptr);
      } else {
        EXPECT_NE(Load<mb::ModelForSequenceClassification>(f), nullptr);
      }
    }
  }
}

// Sizes far beyond what the checkpoint holds are refused before the model is built for them (its
// zero matrices alone would exhaust the memory, or exceed what a matrix can hold), naming the file;
// nothing is printed and an older model file stays as it was. The classification head is built
// for every architecture, so its size counts too.
TEST(BartConvertTest, SizesThatTheCheckpointCannotFillAreRefused) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // The two kinds of size refusal: an estimate for the whole model, and a single matrix past what
  // a matrix can hold.
  const char* kModel = "bart: the sizes describe a model of about ";
  const char* kMatrix = "bart: the sizes describe a matrix of ";
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  } cases[] = {
      {"huge vocabulary", [](auto& j) { j["vocab_size"] = 100000000; }, kModel},
      {"huge width", [](auto& j) { j["d_model"] = 2000000000; }, kMatrix},
      {"large width", [](auto& j) { j["d_model"] = 40000; }, kModel},
      {"feed-forward matrix beyond any matrix", [](auto& j) { j["encoder_ffn_dim"] = 200000000; },
       "bart: the sizes describe a matrix of 3200000000 values; a matrix holds at most 2147483647"},
      {"many layers", [](auto& j) { j["decoder_layers"] = 200000000; }, kModel},
      {"huge position tables", [](auto& j) { j["max_position_embeddings"] = 2000000000; }, kModel},
      {"position tables past the largest size",
       [](auto& j) { j["max_position_embeddings"] = 2147483647; },
       "bart: \"max_position_embeddings\" 2147483647 and the position offset 2 exceed the rows of "
       "a table"},
      {"many labels", [](auto& j) { j["_num_labels"] = 2000000000; }, kMatrix},
      {"heads of no width",
       [](auto& j) {
         // A width of zero leaves every matrix empty, yet the whole-model estimate still refuses
         // 2000000000 heads.
         j["d_model"] = 0;
         j["encoder_attention_heads"] = 2000000000;
       },
       kModel},
  };
  Folder f("bart_generation");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Convert<float>(f.path(), false).ok());
  ::testing::internal::GetCapturedStdout();
  const std::string old_model = ReadFile(f.model());
  const std::string config = f.path() + "/config.json";
  const std::string original = ReadFile(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the unedited configuration, so edits never accumulate across
    // cases.
    std::ofstream(config, std::ios::trunc) << original;
    f.EditConfig(c.edit);
    ::testing::internal::CaptureStdout();
    common::Status s = Convert<double>(f.path(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(s.ok());
    // The message is the quoted config path, a colon and then the refusal.
    EXPECT_THAT(s.error().message(), HasSubstr("\"" + config + "\": " + c.message));
    EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
  }
}

// The settings that the task reading the record relies on are checked before anything is written,
// as its loader checks them (models::bart::CheckSettings), naming "config.json" and the value: a
// model file that every load refuses, naming the model file and telling to fetch the folder again,
// would send the user round in a loop (the folder fetched again holds the same "config.json").
// Nothing is handed to the progress, no file is left and an older model file stays. A setting that
// only another head's task reads does not count.
TEST(BartConvertTest, StoredSettingsThatNoLoadAcceptsAreRefused) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  struct Case {
    const char* fixture;  // each with a token table of 40 ids and position tables of 40
    Edit edit;
    std::string want;  // empty: converts, with "num_beams" stored as `beams` (generation)
    int beams = 4;
  };
  const Case cases[] = {
      {"bart_generation", [](auto& j) { j["decoder_start_token_id"] = 40; },
       "bart: \"decoder_start_token_id\" 40 is outside the token table of 40 ids"},
      {"marian", [](auto& j) { j["decoder_start_token_id"] = 40; },
       "bart: \"decoder_start_token_id\" 40 is outside the token table of 40 ids"},
      {"bart_generation", [](auto& j) { j["bos_token_id"] = -1; },
       "bart: \"bos_token_id\" -1 is outside the token table of 40 ids"},
      // The tokenizer is not known at conversion: the start id is checked for every folder.
      {"marian", [](auto& j) { j["bos_token_id"] = -1; },
       "bart: \"bos_token_id\" -1 is outside the token table of 40 ids"},
      {"bart_generation", [](auto& j) { j["num_beams"] = 41; },
       "bart: \"num_beams\" 41 is not between 1 and the 40 ids of the token table"},
      {"marian", [](auto& j) { j["num_beams"] = -3; },
       "bart: \"num_beams\" -3 is not between 1 and the 40 ids of the token table"},
      {"pegasus", [](auto& j) { j["max_length"] = 41; },
       "bart: \"max_length\" 41 is not between 1 and the model's 40 positions"},
      {"bart_generation", [](auto& j) { j["max_length"] = -1; },
       "bart: \"max_length\" -1 is not between 1 and the model's 40 positions"},
      {"bart_generation",
       [](auto& j) { j["bad_words_ids"] = std::vector<std::vector<int>>(40000, {3}); },
       "bart: \"bad_words_ids\" counts 80000 (its 40000 words and their 40000 ids), more than "
       "the 65536 allowed"},
      {"bart_classification", [](auto& j) { j["label2id"]["entailment"] = 7; },
       "bart: \"label2id\" gives \"entailment\" the id 7, outside the classifier's 3 outputs"},
      {"bart_classification", [](auto& j) { j["label2id"]["contradiction"] = -1; },
       "bart: \"label2id\" gives \"contradiction\" the id -1, outside the classifier's 3 "
       "outputs"},
      // The defaults: no "num_beams" and "num_beams" 0 both give 4; as many beams as ids is fine.
      {"bart_generation", [](auto& j) { j.erase("num_beams"); }, ""},
      {"bart_generation", [](auto& j) { j["num_beams"] = 0; }, ""},
      {"marian", [](auto& j) { j["num_beams"] = 40; }, "", 40},
      {"bart_generation", [](auto& j) { j["max_length"] = 40; }, ""},
      // Settings that only the other head's task reads.
      {"bart_classification", [](auto& j) { j["num_beams"] = 41; }, ""},
      {"bart_generation",
       [](auto& j) {
         j["label2id"] = {{"entailment", 7}};
       },
       ""},
      // A classifier of other labels is no fault of its configuration.
      {"bart_classification",
       [](auto& j) {
         j["label2id"] = {{"positive", 0}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.want);
    Folder f(c.fixture);
    ::testing::internal::CaptureStdout();
    // A baseline model is written first so that a refused run can be checked against its bytes.
    ASSERT_TRUE(Convert<float>(f.path(), false).ok());
    ::testing::internal::GetCapturedStdout();
    const std::string old_model = ReadFile(f.model());
    f.EditConfig(c.edit);
    std::string progress;
    // Progress text is collected; a refusal must come before anything is reported to it.
    common::Status s = Convert<float>(f.path(), true, [&](std::string_view t) { progress += t; });
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      // Every accepted case must load at least as the base model; generation fixtures also load as
      // generation records whose stored NumBeams is checked.
      auto model = mirel::nn::LoadFromFile<mb::Model>(f.model());
      ASSERT_TRUE(model.ok()) << model.error().message();
      if (std::string(c.fixture) != "bart_classification") {
        auto gen = Load<mb::ModelForConditionalGeneration>(f);
        ASSERT_NE(gen, nullptr);
        EXPECT_EQ(gen->Bart->Config.NumBeams, c.beams);
      }
      continue;
    }
    ASSERT_FALSE(s.ok());
    // The whole message is compared exactly: quoted config path, the refusal and the folder hint.
    EXPECT_EQ(s.error().message(), "\"" + f.path() + "/config.json\": " + c.want +
                                       " (removing the model folder \"" + f.path() +
                                       "\" fetches its files again)");
    EXPECT_EQ(progress, "");
    EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.path())) ++files;
    EXPECT_EQ(files, 3u) << "a file was left in the folder";
  }
}

// A checkpoint too small for the sizes of the configuration is named as the file at fault when it
// does not read whole: a pointer that a large-file store left in its place (the weights never
// fetched) says so; one cut short gives its read error. Nothing is printed or written.
TEST(BartConvertTest, CheckpointsTooSmallForTheSizesAreNamed) {
  // Text of a large-file store pointer whose size line gives the byte count of the weights.
  const std::string pointer =
      "version https://git-lfs.github.com/spec/v1\n"
      "oid sha256:4f1ad1d2e2fd10b0e6ce4ad0b3dd7a8c4b2a5cd0f0e3eb1fbd3d1a0a8bdcb3a9\n"
      "size 36637649\n";
  // The expected message quotes this length, so the test pins it.
  ASSERT_EQ(pointer.size(), 133u);
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;  // the checkpoint's bytes to new ones
    std::string want;
  };
  const Case cases[] = {
      {"pointer", [&](const std::string&) { return pointer; },
       "pytorch: the checkpoint is a pointer of 133 bytes that a large-file store left in place "
       "of the file: its weights (36637649 bytes) were never fetched"},
      {"pointer without a size",
       [&](const std::string&) { return pointer.substr(0, pointer.find("size")); },
       "pytorch: the checkpoint is a pointer of 119 bytes that a large-file store left in place "
       "of the file: its weights were never fetched"},
      {"cut short", [](const std::string& b) { return b.substr(0, 1000); }, "pytorch: checkpoint"},
  };
  for (const char* fixture : {"bart_generation", "marian"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fixture) + ": " + c.name);
      Folder f(fixture);
      ::testing::internal::CaptureStdout();
      ASSERT_TRUE(Convert<float>(f.path(), false).ok());
      ::testing::internal::GetCapturedStdout();
      const std::string old_model = ReadFile(f.model());
      const std::string checkpoint = f.path() + "/pytorch_model.bin";
      const std::string bytes = c.damage(ReadFile(checkpoint));
      // Damaged bytes replace the checkpoint after a good conversion, so the earlier model file is
      // what must survive.
      std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << bytes;
      std::string progress;
      common::Status s = Convert<float>(f.path(), true, [&](std::string_view t) { progress += t; });
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(), HasSubstr(c.want));
      EXPECT_THAT(s.error().message(), HasSubstr("\"" + checkpoint + "\""));
      // The checkpoint did not read whole, so the configuration must not be blamed for its sizes.
      EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("config.json")));
      EXPECT_THAT(s.error().message(), HasSubstr(" (removing the model folder \"" + f.path() +
                                                 "\" fetches its files again)"));
      EXPECT_EQ(progress, "");
      EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
    }
  }
}

// A checkpoint that lacks a part of the record written fails naming the part (sorted; a long list
// is cut), before anything is written: an older model file stays as it was.
TEST(BartConvertTest, MissingPartsFailNamingThem) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  std::vector<std::string> ffn;  // the feed-forward layers of every layer of the generation model
  for (const char* side : {"encoder", "decoder"}) {
    for (int layer : {0, 1}) {
      for (const char* part : {"fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias"}) {
        // For example model.encoder.layers.0.fc1.weight; 2 sides, 2 layers and 4 parts give 16
        // names.
        ffn.push_back(common::Sprintf("model.%s.layers.%d.%s", side, layer, part));
      }
    }
  }
  struct Case {
    const char* fixture;
    std::vector<std::string> dropped;
    Edit edit;
    std::vector<std::string> message;  // parts of the message
  } cases[] = {
      {"bart_generation",
       {"model.encoder.layernorm_embedding.weight"},
       nullptr,
       {"bart: checkpoint lacks \"model.encoder.layernorm_embedding.weight\""}},
      {"bart_generation",
       {"model.decoder.layers.1.encoder_attn.out_proj.bias"},
       nullptr,
       {"bart: checkpoint lacks \"model.decoder.layers.1.encoder_attn.out_proj.bias\""}},
      {"marian",
       {"model.encoder.layers.0.fc2.weight"},
       nullptr,
       {"bart: checkpoint lacks \"model.encoder.layers.0.fc2.weight\""}},
      {"pegasus",
       {"model.decoder.layers.0.self_attn_layer_norm.bias"},
       nullptr,
       {"bart: checkpoint lacks \"model.decoder.layers.0.self_attn_layer_norm.bias\""}},
      // Final norms are needed where the model applies them (Pegasus).
      {"pegasus",
       {"model.encoder.layer_norm.weight"},
       nullptr,
       {"bart: checkpoint lacks \"model.encoder.layer_norm.weight\""}},
      // Embedding norms switched on, and none in the checkpoint.
      {"marian",
       {},
       [](auto& j) { j["normalize_embedding"] = true; },
       {"bart: checkpoint lacks 4 parameters: \"model.decoder.layernorm_embedding.bias\", "
        "\"model.decoder.layernorm_embedding.weight\", \"model.encoder.layernorm_embedding.bias\", "
        "\"model.encoder.layernorm_embedding.weight\""}},
      // A classification head that nothing fills.
      {"bart_generation",
       {},
       [](auto& j) { j["architectures"] = {"BartForSequenceClassification"}; },
       {"bart: checkpoint lacks 4 parameters: \"classification_head.dense.bias\", "}},
      {"bart_classification",
       {"classification_head.out_proj.weight"},
       nullptr,
       {"bart: checkpoint lacks \"classification_head.out_proj.weight\""}},
      {"bart_generation",
       ffn,
       nullptr,
       {"bart: checkpoint lacks 16 parameters: \"model.decoder.layers.0.fc1.bias\", ",
        ", \"model.decoder.layers.1.fc2.weight\" and 8 more"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " without " + ::testing::PrintToString(c.dropped));
    Folder f(c.fixture);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Convert<float>(f.path(), false).ok());
    ::testing::internal::GetCapturedStdout();
    const std::string old_model = ReadFile(f.model());
    // Rewrites the checkpoint without the named entries.
    if (!c.dropped.empty()) DropTensors(f.path() + "/pytorch_model.bin", c.dropped);
    if (c.edit) f.EditConfig(c.edit);

    ::testing::internal::CaptureStdout();
    common::Status s = Convert<float>(f.path(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // EXPECT rather than ASSERT lets the file check below still run if the conversion succeeds.
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      for (const std::string& part : c.message) EXPECT_THAT(s.error().message(), HasSubstr(part));
      // A missing part is the checkpoint's fault, so the message names pytorch_model.bin.
      EXPECT_THAT(s.error().message(), HasSubstr("\"" + f.path() + "/pytorch_model.bin\""));
    }
    EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
  }
}

// The parts that hub checkpoints leave out still convert: the tied copies of the token table and
// the sinusoid tables (never read: the same model file), and the final logits bias (zero then).
TEST(BartConvertTest, PartsThatHubCheckpointsLackMayStayEmpty) {
  const std::vector<std::string> tied = {"model.encoder.embed_tokens.weight",
                                         "model.decoder.embed_tokens.weight", "lm_head.weight"};
  // Marian and Pegasus also drop their position tables.
  std::vector<std::string> tied_and_sinusoids = tied;
  tied_and_sinusoids.push_back("model.encoder.embed_positions.weight");
  tied_and_sinusoids.push_back("model.decoder.embed_positions.weight");
  struct Case {
    const char* fixture;
    std::vector<std::string> dropped;
  } cases[] = {
      {"bart_generation", tied},
      {"marian", tied_and_sinusoids},
      {"pegasus", tied_and_sinusoids},
      {"bart_classification", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Folder f(c.fixture);
    // Each conversion overwrites and discards its progress output.
    const auto convert = [&f] {
      ::testing::internal::CaptureStdout();
      common::Status s = Convert<float>(f.path(), true);
      ::testing::internal::GetCapturedStdout();
      return s;
    };
    ASSERT_TRUE(convert().ok());
    const std::string whole = ReadFile(f.model());
    DropTensors(f.path() + "/pytorch_model.bin", c.dropped);
    ASSERT_TRUE(convert().ok());
    // Dropping those parts must yield a byte-identical model file.
    EXPECT_TRUE(ReadFile(f.model()) == whole);

    // The classification fixture has no final logits bias to drop.
    if (std::string(c.fixture) == "bart_classification") continue;
    DropTensors(f.path() + "/pytorch_model.bin", {"final_logits_bias"});
    ASSERT_TRUE(convert().ok());
    auto gen = Load<mb::ModelForConditionalGeneration>(f);
    ASSERT_NE(gen, nullptr);
    // Without final_logits_bias the projection's bias is all zeros.
    for (double v : Values(gen->Projection->B->Value())) ASSERT_EQ(v, 0.0);
    gen->Bart->BindSharedEmbeddings();
    const nlohmann::json want = Expected(c.fixture);
    const nlohmann::json& in = want["inputs"][0];
    // The model still encodes the first reference input within 1e-5.
    auto enc = gen->Bart->Encoder->Encode(in["ids"].get<std::vector<int>>());
    ASSERT_TRUE(enc.ok());
    ExpectNear(Values(*enc), in["encoder"], 1e-5, "encoder");
  }
}

TEST(BartConvertTest, NameFixAndPerHeadSplit) {
  // gamma and beta become weight and bias wherever they stand in the name; other names pass
  // through unchanged.
  EXPECT_EQ(FixParamsName("a.gamma.b.beta"), "a.weight.b.bias");
  EXPECT_EQ(FixParamsName("model.shared.weight"), "model.shared.weight");

  // One encoder layer with two heads.
  mb::Config c;
  c.EncoderLayers = 1;
  c.EncoderAttentionHeads = 2;
  pytorch::ParamsProvider<float> p;
  const std::string pre = "model.encoder.layers.0.self_attn";
  // For each of q, k and v: a 16-value weight (0 to 15) and a 4-value bias (100 to 103), split
  // across two heads.
  std::vector<float> w(16), b(4);
  for (int i = 0; i < 16; ++i) w[i] = static_cast<float>(i);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<float>(100 + i);
  for (const char* part : {"q_proj", "k_proj", "v_proj"}) {
    p.Set(pre + "." + part + ".weight", pytorch::Values<float>(w));
    p.Set(pre + "." + part + ".bias", pytorch::Values<float>(b));
  }
  // Each projection is replaced by one entry per head under layers.0.<head>: head 1 of k gets the
  // second half of the weight, 8 to 15, and head 1 of v the bias values 102 and 103.
  ASSERT_TRUE(FixAttentionLayers<float>(p, c).ok());
  EXPECT_FALSE(p.Contains(pre + ".q_proj.weight"));
  EXPECT_THAT(p.Get("model.encoder.layers.0.1.self_attn.k_proj.weight").ToVector(),
              ElementsAre(8, 9, 10, 11, 12, 13, 14, 15));
  EXPECT_THAT(p.Get("model.encoder.layers.0.1.self_attn.v_proj.bias").ToVector(), ElementsAre(102, 103));
  EXPECT_THAT(p.Get("model.encoder.layers.0.0.self_attn.q_proj.bias").ToVector(), ElementsAre(100, 101));
  // 3 projections, 2 heads and weight plus bias make 12 entries, with none of the unsplit ones
  // left.
  EXPECT_EQ(p.size(), 12u);
}

}  // namespace
}  // namespace draventa::converter::bart
