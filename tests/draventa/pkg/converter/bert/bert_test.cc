/*
 * Tests for the BERT checkpoint converter: each test copies a fixture folder (configuration,
 * checkpoint, vocabulary, tokenizer settings) into a temporary folder, may damage or edit one
 * file, runs Convert while capturing stdout and stderr, then checks the returned status, the
 * printed progress line, the JSON log lines and the model file. Successful runs are loaded back
 * into the matching model record and compared with the fixture's expected.json reference outputs.
 * Failing runs must name the file at fault, print nothing and leave any older model file byte for
 * byte as it was.
 */
#include "draventa/pkg/converter/bert/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "draventa/pkg/converter/checkpoint_edit.h"
#include "draventa/pkg/models/bert/bert.h"
#include "mirel/nn/modelfile.h"
#include "testing/temp_folder.h"

namespace draventa::converter::bert {
namespace {

namespace fs = std::filesystem;
namespace mb = draventa::models::bert;
using mirel::mat::TensorPtr;
using test_checkpoints::DropTensors;
using test_checkpoints::ReadTensors;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixtures are read in place under the source tree given by the KESTRUNE_SOURCE_DIR macro; tests
// edit only the copies that Folder makes.
const fs::path kFixtures = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bert";

// A fresh copy of a fixture folder (without its expected outputs).
class Folder {
 public:
  // Copies exactly four files. A fixture's expected.json stays behind, so the converter never sees
  // it, and a fresh folder holds these four entries until a model file is written.
  explicit Folder(const std::string& fixture) {
    for (const char* f :
         {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"}) {
      fs::copy_file(kFixtures / fixture / f, temp_.path() / f);
    }
  }
  std::string path() const { return temp_.path().string(); }
  // The model file name checked here is the one the converter prints in its "Serializing model to"
  // line.
  std::string model() const { return (temp_.path() / "mirel_model.bin").string(); }
  // Edits config.json.
  void EditConfig(const std::function<void(nlohmann::ordered_json&)>& edit) {
    // ordered_json keeps the keys in file order. The edited file is written back indented by two
    // spaces, so tests that search the raw text still find the same keys.
    nlohmann::ordered_json j;
    {
      std::ifstream in(temp_.path() / "config.json");
      in >> j;
    }
    edit(j);
    std::ofstream(temp_.path() / "config.json") << j.dump(2);
  }

 private:
  testing_support::TempFolder temp_;
};

// The reference outputs of a fixture: the architecture name and a list of inputs, each with its
// word pieces and the expected tensors for that architecture.
nlohmann::json Expected(const std::string& fixture) {
  std::ifstream in(kFixtures / fixture / "expected.json");
  return nlohmann::json::parse(in);
}

// Flattens a tensor's data into doubles so 32-bit and 64-bit records are compared the same way.
std::vector<double> Values(const TensorPtr& t) {
  auto list = t->Data().F64();
  return std::vector<double>(list.begin(), list.end());
}

void ExpectNear(const std::vector<double>& got, const nlohmann::json& want, double tol,
                const std::string& what) {
  // On a length mismatch the ASSERT returns from this helper only; the caller goes on, but the
  // test is already marked failed.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i].get<double>(), tol) << what << " [" << i << "]";
  }
}

std::vector<std::string> Pieces(const nlohmann::json& input) {
  // Word pieces are fed as given, so the fixture's tokenization is used and the tokenizer is not
  // exercised here.
  return input["pieces"].get<std::vector<std::string>>();
}

struct Outcome {
  common::Status status;
  std::string out;
  std::string err;
};

template <class T>
Outcome ConvertCapturing(const std::string& dir, bool overwrite) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // stderr carries the converter's JSON log lines and stdout its progress line. Both are captured
  // so tests can require stdout to be empty on every failure.
  common::Status s = Convert<T>(dir, overwrite);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {s, out, err};
}

template <class R>
std::shared_ptr<R> LoadModel(const Folder& f) {
  // A load failure is recorded without stopping the test; the null return lets each caller stop
  // with ASSERT_NE.
  auto r = mirel::nn::LoadFromFile<R>(f.model());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// The converter writes the model file as it encodes it; the file must hold exactly the bytes that
// the library's in-memory builder gives for the record read back from it.
template <class R>
void ExpectLibraryEncoding(const R& record, const std::string& path) {
  std::ostringstream memory;
  // Re-encodes the loaded record in memory; comparing it with the file checks that what the
  // converter streamed matches the library's own encoding.
  ASSERT_TRUE(mirel::nn::Dump(record, memory).ok());
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Sizes are compared first so a length difference gets a readable message; the full comparison
  // uses EXPECT_TRUE to avoid printing binary contents.
  ASSERT_EQ(file.size(), memory.str().size());
  EXPECT_TRUE(file == memory.str());
}

void ExpectHidden(const mb::Model& bert, const nlohmann::json& input, double tol) {
  // Each entry of hidden_states is one tensor returned by EncodeTokens; their count must match
  // before values are compared.
  std::vector<TensorPtr> hidden = bert.EncodeTokens(Pieces(input));
  ASSERT_EQ(hidden.size(), input["hidden_states"].size());
  for (size_t i = 0; i < hidden.size(); ++i) {
    ExpectNear(Values(hidden[i]), input["hidden_states"][i], tol,
               "hidden state " + std::to_string(i));
  }
}

// The record converted into the folder reproduces the fixture's reference forward pass (at 32-bit
// tolerance).
void ExpectReference(const Folder& f, const std::string& fixture) {
  // 1e-5 allows for float rounding in a 32-bit record; the 64-bit test tightens this to 1e-9.
  const double tol = 1e-5;
  const nlohmann::json expected = Expected(fixture);
  // The architecture comes from expected.json, not config.json, so it follows the head the fixture
  // was produced with.
  const std::string arch = expected["architecture"];
  for (const auto& input : expected["inputs"]) {
    SCOPED_TRACE(input["pieces"].dump());
    const auto pieces = Pieces(input);
    if (arch == "BertModel") {
      auto m = LoadModel<mb::ModelForSequenceEncoding>(f);
      ASSERT_NE(m, nullptr);
      // The byte-level encoding check runs only for the bare encoder record; the other heads are
      // checked through their outputs alone.
      ExpectLibraryEncoding(*m, f.model());
      ExpectHidden(*m->Bert, input, tol);
      // Strategies 0 to 3 are cast straight to PoolingStrategyType and matched to the JSON keys
      // "0" to "3". For example, s = 2 compares Encode(pieces, 2) with input["pooling"]["2"].
      for (int s = 0; s <= 3; ++s) {
        auto v = m->Encode(pieces, static_cast<mb::PoolingStrategyType>(s));
        ASSERT_TRUE(v.ok());
        ExpectNear(Values(*v), input["pooling"][std::to_string(s)], tol,
                   "pooling " + std::to_string(s));
      }
    } else if (arch == "BertForMaskedLM") {
      auto m = LoadModel<mb::ModelForMaskedLM>(f);
      ASSERT_NE(m, nullptr);
      ExpectHidden(*m->Bert, input, tol);
      // Predict returns logits keyed by position. JSON object keys are strings, so each key is
      // turned into an int before lookup, and the counts must match so no extra position goes
      // unchecked.
      auto predicted = m->Predict(pieces);
      ASSERT_EQ(predicted.size(), input["masked"].size());
      for (const auto& [pos, logits] : input["masked"].items()) {
        ASSERT_TRUE(predicted.count(std::stoi(pos))) << pos;
        ExpectNear(Values(predicted[std::stoi(pos)]), logits, tol, "masked " + pos);
      }
    } else if (arch == "BertForQuestionAnswering") {
      auto m = LoadModel<mb::ModelForQuestionAnswering>(f);
      ASSERT_NE(m, nullptr);
      ExpectHidden(*m->Bert, input, tol);
      mb::AnswerLogits a = m->Answer(pieces);
      std::vector<double> starts, ends;
      // Each start and end logit is a one-value tensor read through Item().
      for (const auto& t : a.starts) starts.push_back(t->Item().F64());
      for (const auto& t : a.ends) ends.push_back(t->Item().F64());
      ExpectNear(starts, input["start_logits"], tol, "start");
      ExpectNear(ends, input["end_logits"], tol, "end");
    } else if (arch == "BertForSequenceClassification") {
      auto m = LoadModel<mb::ModelForSequenceClassification>(f);
      ASSERT_NE(m, nullptr);
      ExpectHidden(*m->Bert, input, tol);
      ExpectNear(Values(m->Classify(pieces)), input["logits"], tol, "logits");
    } else if (arch == "BertForTokenClassification") {
      auto m = LoadModel<mb::ModelForTokenClassification>(f);
      ASSERT_NE(m, nullptr);
      ExpectHidden(*m->Bert, input, tol);
      auto logits = m->Classify(pieces);
      ASSERT_EQ(logits.size(), input["logits"].size());
      for (size_t i = 0; i < logits.size(); ++i)
        ExpectNear(Values(logits[i]), input["logits"][i], tol, "logits");
    } else {
      // A fixture naming an architecture not handled above fails instead of passing with no
      // checks.
      FAIL() << "unknown architecture " << arch;
    }
  }
}

// Every architecture of the head table, in every checkpoint layout, converted at 32 bits: the
// loaded record reproduces the reference forward pass.
TEST(ConvertTest, FixturesMatchReference) {
  // The list covers each reference architecture plus an ELECTRA-layout checkpoint, which is
  // converted and checked as a BertModel encoder.
  for (const std::string fixture :
       {"bert_model", "electra_model", "bert_masked_lm", "bert_question_answering",
        "bert_sequence_classification", "bert_token_classification"}) {
    SCOPED_TRACE(fixture);
    Folder f(fixture);
    Outcome run = ConvertCapturing<float>(f.path(), false);
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    // A successful run prints exactly one progress line that ends in "Done."
    EXPECT_EQ(run.out, "Serializing model to \"" + f.model() + "\"... Done.\n");
    EXPECT_THAT(run.err,
                HasSubstr("\"message\":\"Reporting possible conversion mapping anomalies\""));
    // The anomaly report must be logged, but no record parameter may be left uninitialized.
    EXPECT_THAT(run.err, Not(HasSubstr("parameter not initialized")));
    ExpectReference(f, fixture);
  }
}

TEST(ConvertTest, SixtyFourBitsMatchReferenceClosely) {
  Folder f("bert_model");
  // Converting with double gives a 64-bit record, so outputs must match the reference to 1e-9
  // instead of 1e-5.
  Outcome run = ConvertCapturing<double>(f.path(), false);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  auto m = LoadModel<mb::ModelForSequenceEncoding>(f);
  ASSERT_NE(m, nullptr);
  const nlohmann::json expected = Expected("bert_model");
  for (const auto& input : expected["inputs"]) {
    // Checks that the first hidden state's data is really 64-bit, not 32-bit values widened on
    // read.
    EXPECT_EQ(m->Bert->EncodeTokens(Pieces(input))[0]->Data().BitSize(), 64);
    ExpectHidden(*m->Bert, input, 1e-9);
    // PoolerPooling is compared with the "0" entry, the same key that strategy 0 uses in
    // ExpectReference.
    auto v = m->Encode(Pieces(input), mb::PoolerPooling);
    ASSERT_TRUE(v.ok());
    ExpectNear(Values(*v), input["pooling"]["0"], 1e-9, "pooler");
  }
}

TEST(ConvertTest, StoredConfigurationAndVocabulary) {
  Folder f("bert_model");
  ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
  auto m = LoadModel<mb::ModelForSequenceEncoding>(f);
  ASSERT_NE(m, nullptr);
  const mb::Config& c = m->Bert->Config;
  // The stored configuration is checked through the loaded record, not config.json, so these
  // fields must survive encoding.
  EXPECT_TRUE(c.Draventa.Training);
  EXPECT_EQ(c.EmbeddingsSize, c.HiddenSize);
  EXPECT_EQ(c.MaxPositionEmbeddings, 16);
  // Equal embedding and hidden widths mean no projection is created;
  // EmbeddingsOfAnotherWidthAreRefused covers the unequal case.
  EXPECT_EQ(m->Bert->Embeddings->Projector, nullptr);
  ASSERT_NE(m->Bert->Embeddings->Vocab, nullptr);
  // The vocabulary is stored with the model, so term IDs can be looked up after loading without
  // vocab.txt.
  EXPECT_EQ(m->Bert->Embeddings->Vocab->MustID("hello"), 18);
  // The vocabulary has 28 terms for 30 rows: the last two rows stay zero.
  for (int row : {28, 29}) {
    for (double v : Values(m->Bert->Embeddings->Tokens->Weights[row])) EXPECT_EQ(v, 0.0);
  }
  // Row 27 is the last row the vocabulary fills, so at least one non-zero value there shows the
  // zero rows really start at 28.
  bool nonzero = false;
  for (double v : Values(m->Bert->Embeddings->Tokens->Weights[27])) nonzero |= v != 0.0;
  EXPECT_TRUE(nonzero);
}

TEST(ConvertTest, ExistingModelFileIsKeptUnlessOverwriting) {
  Folder f("bert_model");
  // A three-byte placeholder stands for an older model file. Its size tells whether a run replaced
  // it.
  std::ofstream(f.model()) << "old";
  Outcome run = ConvertCapturing<float>(f.path(), false);
  ASSERT_TRUE(run.status.ok());
  // A skipped conversion prints no progress line; it reports the skip only as an info log line
  // naming the model file.
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("\"level\":\"info\",\"model\":\"" + f.model() + "\""));
  EXPECT_THAT(run.err,
              HasSubstr("\"message\":\"model file already exists, skipping conversion\"}\n"));
  EXPECT_EQ(fs::file_size(f.model()), 3u);

  // The same folder with overwrite set replaces the placeholder, so the file grows past 3 bytes.
  run = ConvertCapturing<float>(f.path(), true);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_GT(fs::file_size(f.model()), 3u);
}

TEST(ConvertTest, FolderAtModelPathFailsAtTheWrite) {
  Folder f("bert_model");
  // A folder at the model path lets every input check pass and makes only the final write fail.
  fs::create_directory(f.model());
  Outcome run = ConvertCapturing<float>(f.path(), false);
  ASSERT_FALSE(run.status.ok());
  EXPECT_THAT(run.status.error().message(), HasSubstr(f.model()));
  // The progress line is cut after "... " with no "Done.", showing the failure came during
  // serialization and not before it.
  EXPECT_EQ(run.out, "Serializing model to \"" + f.model() + "\"... ");
}

// Broken inputs give a returned error before anything is written; an older model file stays.
TEST(ConvertTest, BrokenInputsGiveErrorsAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* message;
  };
  // Sizes checked against the fixture's checkpoint: 8-wide rows, 30 word rows and 16 positions.
  // For example, vocab_size 31 needs 31 × 8 = 248 values but the word table holds 240, and 17
  // positions need 136 values where 128 are stored. Three hidden layers ask for layer 2, which the
  // checkpoint lacks.
  const Case cases[] = {
      {"dim mismatch", [](auto& j) { j["intermediate_size"] = 17; }, "intermediate.dense"},
      {"dim mismatch (message)", [](auto& j) { j["intermediate_size"] = 17; }, ": dim mismatch"},
      {"word table too short", [](auto& j) { j["vocab_size"] = 31; },
       "bert: bert.embeddings.word_embeddings.weight holds 240 values; 31 rows of 8 need 248"},
      {"position table too short", [](auto& j) { j["max_position_embeddings"] = 17; },
       "bert: bert.embeddings.position_embeddings.weight holds 128 values"},
      {"missing attention weights", [](auto& j) { j["num_hidden_layers"] = 3; },
       "bert: checkpoint lacks \"bert.encoder.layer.2.attention.self.query.weight\""},
      {"zero heads", [](auto& j) { j["num_attention_heads"] = 0; },
       "bert: invalid \"num_attention_heads\" 0"},
      {"no token types", [](auto& j) { j["type_vocab_size"] = 0; },
       "bert: invalid \"type_vocab_size\" 0; at least 1 needed"},
      {"heads do not divide", [](auto& j) { j["num_attention_heads"] = 3; }, "is not a multiple"},
      {"empty architectures", [](auto& j) { j["architectures"] = nlohmann::ordered_json::array(); },
       "bert: empty \"architectures\" list"},
      {"unsupported architecture",
       [](auto& j) { j["architectures"] = {"ElectraForPreTraining"}; },
       "bert: unsupported architecture ElectraForPreTraining"},
      {"negative size", [](auto& j) { j["hidden_size"] = -8; }, "bert: invalid \"hidden_size\" -8"},
      {"wrong kind", [](auto& j) { j["hidden_size"] = "8"; }, "hidden_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f("bert_model");
    f.EditConfig(c.edit);
    // Overwrite is set so that a refusal cannot be put down to an existing file; since none
    // exists, the model file must still be absent afterwards.
    Outcome run = ConvertCapturing<float>(f.path(), true);
    ASSERT_FALSE(run.status.ok());
    EXPECT_THAT(run.status.error().message(), HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(f.model()));
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Files damaged as a broken download leaves them (cut short, lines lost, lines added) or edited
// wrongly: the conversion names the file and the way out, writes nothing, and an older model file
// stays as it was.
TEST(ConvertTest, DamagedFilesAreNamedAndTheModelFileIsKept) {
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(const std::string&)> damage;  // old bytes to new bytes
    const char* message;
  };
  // Builds a damage function that removes the first occurrence of a whole vocabulary line, newline
  // included.
  const auto without_line = [](std::string line) {
    return [line](const std::string& bytes) {
      std::string out = bytes;
      out.erase(out.find(line + "\n"), line.size() + 1);
      return out;
    };
  };
  // Damage follows real mistakes: a vocabulary cut mid-token (the first three characters of
  // "[CLS]" are kept), a special token's line removed, three extra terms giving 28 + 3 = 31
  // entries against a vocab_size of 30, an unknown activation name, and a configuration or
  // checkpoint cut in half.
  const Case cases[] = {
      {"vocabulary cut short", "vocab.txt",
       [](const std::string& b) { return b.substr(0, b.find("[CLS]") + 3); },
       "the vocabulary lacks the special token \"[CLS]\""},
      {"vocabulary without [SEP]", "vocab.txt", without_line("[SEP]"),
       "the vocabulary lacks the special token \"[SEP]\""},
      {"vocabulary without [UNK]", "vocab.txt", without_line("[UNK]"),
       "the vocabulary lacks the special token \"[UNK]\""},
      {"vocabulary longer than vocab_size", "vocab.txt",
       [](const std::string& b) { return b + "x\ny\nz\n"; },
       "the vocabulary holds 31 entries, more than the 30 of \"vocab_size\""},
      {"unknown activation", "config.json",
       [](const std::string& b) {
         std::string out = b;
         out.replace(out.find("\"gelu\""), 6, "\"swishy\"");
         return out;
       },
       "bert: invalid \"hidden_act\": activation: unknown activation function swishy"},
      {"configuration cut short", "config.json",
       [](const std::string& b) { return b.substr(0, b.size() / 2); }, "parse error"},
      {"checkpoint cut short", "pytorch_model.bin",
       [](const std::string& b) { return b.substr(0, b.size() / 2); }, "pytorch: checkpoint"},
      // Too short for the sizes of the configuration: the checkpoint is at fault, not the sizes.
      {"checkpoint cut to its first kilobyte", "pytorch_model.bin",
       [](const std::string& b) { return b.substr(0, 1000); }, "pytorch: checkpoint"},
      {"a large-file store's pointer in place of the checkpoint", "pytorch_model.bin",
       [](const std::string&) {
         // The pointer text replaces the checkpoint. The message must report the pointer's own
         // length and the weight size from its "size" line.
         return "version https://git-lfs.github.com/spec/v1\n"
                "oid sha256:4f1ad1d2e2fd10b0e6ce4ad0b3dd7a8c4b2a5cd0f0e3eb1fbd3d1a0a8bdcb3a9\n"
                "size 36637649\n";
       },
       "pytorch: the checkpoint is a pointer of 133 bytes that a large-file store left in place of "
       "the file: its weights (36637649 bytes) were never fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f("bert_model");
    // A first, good conversion creates the older model file that the damaged run must leave alone.
    ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
    const std::string old_model = ReadFile(f.model());
    const fs::path damaged = fs::path(f.path()) / c.file;
    WriteFile(damaged, c.damage(ReadFile(damaged)));

    Outcome run = ConvertCapturing<float>(f.path(), true);
    ASSERT_FALSE(run.status.ok());
    const std::string& message = run.status.error().message();
    EXPECT_THAT(message, HasSubstr(c.message));
    // The message quotes the damaged file's full path and adds the hint about removing the model
    // folder.
    EXPECT_THAT(message, HasSubstr("\"" + damaged.string() + "\""));
    EXPECT_THAT(message, HasSubstr(" (removing the model folder \"" + f.path() +
                                   "\" fetches its files again)"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(f.model()), old_model);
  }
}

std::string CheckpointOf(const Folder& f) { return f.path() + "/pytorch_model.bin"; }

// Sizes far beyond what the checkpoint holds are refused before the model is built for them (its
// zero matrices alone would exhaust the memory, or exceed what a matrix can hold), naming the file;
// nothing is printed and an older model file stays as it was.
TEST(ConvertTest, SizesThatTheCheckpointCannotFillAreRefused) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* message;
  };
  // Shared prefix of the refusal for sizes whose total model would not fit in memory; the reported
  // amount is not checked.
  const char* kModel = "bert: the sizes describe a model of about ";
  // Each case enlarges one size far past the checkpoint. For intermediate_size 2000000000 with
  // hidden_size 8, one feed-forward matrix would need 2000000000 × 8 = 16000000000 values, above
  // the int32 limit of 2147483647, so a different message is required.
  const Case cases[] = {
      {"huge vocabulary", [](auto& j) { j["vocab_size"] = 200000000; }, kModel},
      {"huge position table", [](auto& j) { j["max_position_embeddings"] = 2000000000; }, kModel},
      {"huge token-type table", [](auto& j) { j["type_vocab_size"] = 300000000; }, kModel},
      {"large feed-forward layers", [](auto& j) { j["intermediate_size"] = 100000000; }, kModel},
      {"feed-forward matrix beyond any matrix",
       [](auto& j) { j["intermediate_size"] = 2000000000; },
       "bert: the sizes describe a matrix of 16000000000 values; a matrix holds at most "
       "2147483647"},
      {"many layers", [](auto& j) { j["num_hidden_layers"] = 100000000; }, kModel},
      {"heads of no width",
       [](auto& j) {
         j["hidden_size"] = 0;
         j["num_attention_heads"] = 2000000000;
       },
       kModel},
  };
  Folder f("bert_model");
  ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
  const std::string old_model = ReadFile(f.model());
  const std::string config = f.path() + "/config.json";
  const std::string original = ReadFile(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // config.json is restored before each edit, so only the current case's size is out of range.
    WriteFile(config, original);
    f.EditConfig(c.edit);
    // The 64-bit conversion is used so refusals are shown to happen at the larger element size
    // too.
    Outcome run = ConvertCapturing<double>(f.path(), true);
    ASSERT_FALSE(run.status.ok());
    const std::string& message = run.status.error().message();
    // The message must begin with the quoted configuration path, showing that the sizes were
    // checked before any tensor was read or any model was allocated.
    EXPECT_THAT(message, HasSubstr("\"" + config + "\": " + c.message));
    EXPECT_THAT(message, HasSubstr(" (removing the model folder"));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
  }
}

// An activation kind that takes parameters (ELU's alpha, say) is named by "hidden_act" but gets
// none: its layers would never load. Such a configuration is refused naming the file and the
// value; nothing is printed, no file is left in the folder, and an older model file stays as it
// was. Every kind that takes none converts into a model that loads.
TEST(ConvertTest, ActivationsThatTakeParametersAreRefused) {
  for (const char* fixture : {"bert_model", "bert_masked_lm"}) {
    Folder f(fixture);
    ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
    const std::string old_model = ReadFile(f.model());
    const std::string config = f.path() + "/config.json";
    // Names with mixed case ("ELU", "SoftShrink") are refused too, since case is not changed
    // before the parameter check.
    for (const char* name : {"celu", "elu", "ELU", "swishb", "leakyrelu", "selu", "softplus",
                             "SoftShrink", "threshold"}) {
      SCOPED_TRACE(std::string(fixture) + " " + name);
      // Edits build up across iterations, but each one sets only hidden_act, so the rest of the
      // configuration stays as converted.
      f.EditConfig([name](auto& j) { j["hidden_act"] = name; });
      Outcome run = ConvertCapturing<float>(f.path(), true);
      ASSERT_FALSE(run.status.ok());
      const std::string& message = run.status.error().message();
      EXPECT_THAT(message, HasSubstr("\"" + config + "\": bert: \"hidden_act\" \"" + name +
                                     "\" needs parameters that the converter cannot give"));
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
      std::size_t files = 0;
      // Five entries are the four copied inputs plus the older model file. A sixth would mean a
      // partial or temporary file was left behind.
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.path())) ++files;
      EXPECT_EQ(files, 5u) << "a file was left in the folder";
    }
    // Activations without parameters must convert, and the result must load into the record type
    // that matches the fixture's head.
    for (const char* name : {"relu", "Tanh", "silu", "mish", "sigmoid"}) {
      SCOPED_TRACE(std::string(fixture) + " " + name);
      f.EditConfig([name](auto& j) { j["hidden_act"] = name; });
      Outcome run = ConvertCapturing<float>(f.path(), true);
      ASSERT_TRUE(run.status.ok()) << run.status.error().message();
      if (std::string(fixture) == "bert_model") {
        EXPECT_NE(LoadModel<mb::ModelForSequenceEncoding>(f), nullptr);
      } else {
        EXPECT_NE(LoadModel<mb::ModelForMaskedLM>(f), nullptr);
      }
    }
  }
}

// A checkpoint that lacks a part of the record fails naming the part (after the name fix, sorted;
// a long list is cut), before anything is written: an older model file stays as it was.
TEST(ConvertTest, MissingPartsFailNamingThem) {
  struct Case {
    const char* fixture;
    std::vector<std::string> dropped;  // names as stored
    std::vector<std::string> message;  // parts of the message
  };
  // The expected names are given after renaming: bare "encoder..." entries of bert_model and
  // "electra..." entries gain the "bert." prefix, and ELECTRA's LayerNorm "gamma" appears as
  // "weight". Two missing names are listed in sorted order.
  const Case cases[] = {
      {"bert_model",
       {"encoder.layer.1.output.LayerNorm.weight"},
       {"bert: checkpoint lacks \"bert.encoder.layer.1.output.LayerNorm.weight\""}},
      {"bert_model",
       {"encoder.layer.0.attention.output.dense.bias"},
       {"bert: checkpoint lacks \"bert.encoder.layer.0.attention.output.dense.bias\""}},
      {"bert_token_classification",
       {"bert.encoder.layer.1.intermediate.dense.weight"},
       {"bert: checkpoint lacks \"bert.encoder.layer.1.intermediate.dense.weight\""}},
      {"electra_model",
       {"electra.embeddings.LayerNorm.gamma"},
       {"bert: checkpoint lacks \"bert.embeddings.LayerNorm.weight\""}},
      // The pooler of the records that read it.
      {"bert_sequence_classification",
       {"bert.pooler.dense.weight", "bert.pooler.dense.bias"},
       {"bert: checkpoint lacks 2 parameters: \"bert.pooler.dense.bias\", "
        "\"bert.pooler.dense.weight\""}},
      {"bert_model", {"pooler.dense.bias"}, {"bert: checkpoint lacks \"bert.pooler.dense.bias\""}},
      {"electra_model",
       {"electra.pooler.dense.weight"},
       {"bert: checkpoint lacks \"bert.pooler.dense.weight\""}},
      // The heads' own parts; the masked-words decoder is not filled from the word table.
      {"bert_question_answering",
       {"qa_outputs.bias"},
       {"bert: checkpoint lacks \"qa_outputs.bias\""}},
      {"bert_masked_lm",
       {"cls.predictions.decoder.weight"},
       {"bert: checkpoint lacks \"cls.predictions.decoder.weight\""}},
      {"bert_masked_lm",
       {"cls.predictions.decoder.bias", "cls.predictions.bias"},
       {"bert: checkpoint lacks \"cls.predictions.decoder.bias\""}},
      {"bert_masked_lm",
       {"cls.predictions.transform.LayerNorm.bias"},
       {"bert: checkpoint lacks \"cls.predictions.transform.LayerNorm.bias\""}},
      // A whole layer but its attention projections: eight names, then the count of the rest.
      {"bert_model",
       {"encoder.layer.1.attention.output.dense.weight",
        "encoder.layer.1.attention.output.dense.bias",
        "encoder.layer.1.attention.output.LayerNorm.weight",
        "encoder.layer.1.attention.output.LayerNorm.bias",
        "encoder.layer.1.intermediate.dense.weight", "encoder.layer.1.intermediate.dense.bias",
        "encoder.layer.1.output.dense.weight", "encoder.layer.1.output.dense.bias",
        "encoder.layer.1.output.LayerNorm.weight", "encoder.layer.1.output.LayerNorm.bias"},
       {"bert: checkpoint lacks 10 parameters: "
        "\"bert.encoder.layer.1.attention.output.LayerNorm.bias\", ",
        ", \"bert.encoder.layer.1.output.LayerNorm.weight\" and 2 more (removing"}},
  };
  // In the last case, the ten dropped names sort with attention.output.LayerNorm.bias first. The
  // eighth is output.LayerNorm.weight, after which the remaining two are only counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + (" without " + c.dropped.front()));
    Folder f(c.fixture);
    ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
    const std::string old_model = ReadFile(f.model());
    // DropTensors rewrites the copied checkpoint without the named entries, so the record finds
    // them missing on the second run.
    DropTensors(CheckpointOf(f), c.dropped);

    Outcome run = ConvertCapturing<float>(f.path(), true);
    // EXPECT and an explicit check are used instead of ASSERT, so the output and older-file checks
    // still run when a case wrongly succeeds.
    EXPECT_FALSE(run.status.ok());
    if (!run.status.ok()) {
      const std::string& message = run.status.error().message();
      for (const std::string& part : c.message) EXPECT_THAT(message, HasSubstr(part));
      EXPECT_THAT(message, HasSubstr("\"" + CheckpointOf(f) + "\""));
    }
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
  }
}

// The parts that hub checkpoints leave out still convert: the pooler of the heads that never read
// it, and the masked-words decoder's bias of older checkpoints (the record then runs without it).
// Entries that nothing reads change nothing at all.
TEST(ConvertTest, PartsThatHubCheckpointsLackMayStayEmpty) {
  // Both pooler entries, for the heads whose outputs do not read the pooler.
  const std::vector<std::string> pooler = {"bert.pooler.dense.weight", "bert.pooler.dense.bias"};
  struct Case {
    const char* fixture;
    std::vector<std::string> dropped;
    bool identical;  // the same model file as from the whole checkpoint
  };
  // identical marks cases where the dropped entries are never read or have a replacement, so the
  // new file must match the whole-checkpoint file byte for byte. The other cases change the record
  // and are checked against the reference instead.
  const Case cases[] = {
      {"bert_token_classification", pooler, false},
      {"bert_question_answering", pooler, false},
      // An older masked-words checkpoint: no pooler, and the decoder's bias only under
      // "cls.predictions.bias", from where it is read.
      {"bert_masked_lm",
       {"bert.pooler.dense.weight", "bert.pooler.dense.bias", "cls.predictions.decoder.bias"},
       false},
      {"bert_masked_lm", {"cls.predictions.bias"}, true},
      {"electra_model",
       {"discriminator_predictions.dense.weight", "discriminator_predictions.dense.bias"},
       true},
      {"bert_model", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + (" without " + testing::PrintToString(c.dropped)));
    Folder f(c.fixture);
    ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
    const std::string whole = ReadFile(f.model());
    DropTensors(CheckpointOf(f), c.dropped);

    Outcome run = ConvertCapturing<float>(f.path(), true);
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(run.out, "Serializing model to \"" + f.model() + "\"... Done.\n");
    // An identical result skips ExpectReference, since the whole-checkpoint file was already
    // checked in FixturesMatchReference.
    if (c.identical) {
      EXPECT_TRUE(ReadFile(f.model()) == whole);
      continue;
    }
    ExpectReference(f, c.fixture);
  }
}

// Embeddings narrower than the encoder need a projection that nothing in a checkpoint fills: such
// a model is refused rather than written with a zero projection.
TEST(ConvertTest, EmbeddingsOfAnotherWidthAreRefused) {
  Folder f("electra_model");
  ASSERT_TRUE(ConvertCapturing<float>(f.path(), false).status.ok());
  const std::string old_model = ReadFile(f.model());
  // The tables and their norm cut to 4 values a row, and the projection an ELECTRA checkpoint
  // holds for them.
  test_checkpoints::Tensors tensors = ReadTensors(CheckpointOf(f));
  for (auto& [name, values] : tensors) {
    if (name.starts_with("electra.embeddings.")) {
      std::vector<float> cut;
      for (std::size_t i = 0; i < values.size(); i += 8) {
        cut.insert(cut.end(), values.begin() + i, values.begin() + i + 4);
      }
      values = cut;
    }
  }
  tensors.emplace_back("electra.embeddings_project.weight", std::vector<float>(32, 0.5f));
  tensors.emplace_back("electra.embeddings_project.bias", std::vector<float>(8, 0.5f));
  // The tensors are written back in the legacy checkpoint layout, replacing the fixture's file.
  test_checkpoints::WriteLegacyCheckpoint(CheckpointOf(f), tensors);
  // With embeddings_size 4 against hidden_size 8, the checkpoint is complete, yet the record would
  // need a projection the converter does not fill.
  f.EditConfig([](auto& j) { j["embeddings_size"] = 4; });

  Outcome run = ConvertCapturing<float>(f.path(), true);
  EXPECT_FALSE(run.status.ok());
  if (!run.status.ok()) {
    EXPECT_THAT(run.status.error().message(),
                HasSubstr("bert: \"embeddings_size\" 4 differs from \"hidden_size\" 8; the "
                          "projection between them is not converted"));
  }
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ReadFile(f.model()) == old_model) << "the older model file changed";
}

TEST(ConvertTest, MissingFilesAreReturned) {
  // Each required input is removed in turn; the error must name it, and no model file may appear.
  for (const char* missing : {"config.json", "vocab.txt", "pytorch_model.bin"}) {
    SCOPED_TRACE(missing);
    Folder f("bert_model");
    fs::remove(fs::path(f.path()) / missing);
    Outcome run = ConvertCapturing<float>(f.path(), false);
    ASSERT_FALSE(run.status.ok());
    EXPECT_THAT(run.status.error().message(), HasSubstr(missing));
    EXPECT_FALSE(fs::exists(f.model()));
  }
}

TEST(ConvertTest, UnusedCheckpointEntriesAreReportedNotMapped) {
  // The masked-language-model checkpoint converted as a bare encoder leaves its head unmapped.
  Folder f("bert_masked_lm");
  // Declaring the masked-LM fixture as BertModel keeps its weights but leaves the cls.predictions
  // head entries with no record field.
  f.EditConfig([](auto& j) { j["architectures"] = {"BertModel"}; });
  Outcome run = ConvertCapturing<float>(f.path(), false);
  ASSERT_TRUE(run.status.ok());
  // Unmapped checkpoint entries are logged at debug level, one parameter per line, and the
  // conversion still succeeds.
  EXPECT_THAT(
      run.err,
      HasSubstr("\"level\":\"debug\",\"parameter\":\"cls.predictions.transform.dense.weight\""));
  EXPECT_THAT(run.err, HasSubstr("\"message\":\"parameter not mapped\""));
  // Every record field is still filled, so there is no uninitialized-parameter line.
  EXPECT_THAT(run.err, Not(HasSubstr("parameter not initialized")));
}


}  // namespace
}  // namespace draventa::converter::bert
