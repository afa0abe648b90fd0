#include "embed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "common/tempfile.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace kestrune_embed {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Stdout;
using namespace draventa::tasks::testing;

constexpr const char* kModelPath = ".kestrune/models/sentence-transformers/all-MiniLM-L6-v2";

using RunResult = testing_support::Ended;

std::string ReadAll(const std::filesystem::path& path) { return testing_support::ReadFile(path); }

// How to run the program beyond its arguments.
struct RunOptions {
  bool one_cpu = false;  // only the first processor of this process
  Stdout out = Stdout::kFile;
  std::optional<std::filesystem::path> read_only;  // a folder the program sees read-only
};

RunOptions OnOneCpu(bool one_cpu) {
  RunOptions o;
  o.one_cpu = one_cpu;
  return o;
}
RunOptions Writing(Stdout out) {
  RunOptions o;
  o.out = out;
  return o;
}
RunOptions SeeingReadOnly(const std::filesystem::path& folder) {
  RunOptions o;
  o.read_only = folder;
  return o;
}

// The program with `args`, HOME set to `home` (unset when null), and the rest of the environment
// as it is; standard output and error go to files in `scratch`.
testing_support::Spec EmbedSpec(const std::vector<std::string>& args, const char* home,
                          const std::filesystem::path& scratch, const RunOptions& options = {}) {
  testing_support::Spec spec;
  spec.argv = {std::string(KESTRUNE_BINARY_DIR) + "/cmd/kestrune_embed/kestrune_embed"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = home != nullptr ? testing_support::Environment({std::string("HOME=") + home})
                             : testing_support::Environment({}, {"HOME"});
  spec.out_path = (scratch / "stdout").string();
  spec.err_path = (scratch / "stderr").string();
  spec.out = options.out;
  spec.one_cpu = options.one_cpu;
  if (options.read_only) spec.read_only = options.read_only->string();
  return spec;
}

RunResult RunEmbed(const std::vector<std::string>& args, const char* home,
                   const std::filesystem::path& scratch, const RunOptions& options = {}) {
  return testing_support::Run(EmbedSpec(args, home, scratch, options));
}

class EmbedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(home_);
    scratch_ = dir_.path() / "scratch";
    std::filesystem::create_directories(scratch_);
  }
  // Fills the model folder so that nothing needs downloading.
  void PrefillModel() { CopyFixture("bert_model", home_ / kModelPath); }
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return RunEmbed(args, home_.c_str(), scratch_, options);
  }

  testing_support::TempFolder dir_;
  std::filesystem::path home_;
  std::filesystem::path scratch_;
};

void ExpectVector(const nlohmann::json& got, const nlohmann::json& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i].get<double>(), want[i].get<double>(), 1e-5);
}

TEST_F(EmbedCommandTest, WithoutArgumentsPrintsUsage) {
  RunResult r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Usage: kestrune_embed <text_to_embed>\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".kestrune"));
}

// First run converts (its line comes first on standard output), the second only reads the model
// file; both print the same vectors, which match the reference model.
TEST_F(EmbedCommandTest, FirstRunConvertsSecondRunOnlyEncodes) {
  PrefillModel();
  const nlohmann::json expected = ReadJSON(FixtureDir("bert_model") / "expected.json");
  const nlohmann::json& reference = expected["inputs"][0];
  ASSERT_EQ(reference["text"], "The cat sat");

  RunResult first = Run({"Who plays here?", "The cat sat"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string model_file = (home_ / kModelPath / "mirel_model.bin").string();
  const std::string line = "Serializing model to \"" + model_file + "\"... Done.\n";
  ASSERT_THAT(first.out, StartsWith(line));
  const std::string json = first.out.substr(line.size());
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one line
  EXPECT_THAT(json, Not(HasSubstr(", ")));      // compact
  EXPECT_THAT(json, Not(HasSubstr("\": ")));
  const nlohmann::json doc = nlohmann::json::parse(json);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["text"], "Who plays here?");
  EXPECT_EQ(doc[1]["text"], "The cat sat");  // no leading blank
  EXPECT_EQ(doc[1].begin().key(), "text");
  ExpectVector(doc[1]["vector"], reference["pooling"]["0"]);
  EXPECT_THAT(first.err, HasSubstr("\"level\":\"debug\""));

  RunResult second = Run({"Who plays here?", "The cat sat"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, json);
  EXPECT_THAT(second.err, HasSubstr("model file already exists, skipping conversion"));
}

TEST_F(EmbedCommandTest, SentencesThatFailAreReportedAndSkipped) {
  PrefillModel();
  std::string long_sentence;
  for (int i = 0; i < 20; ++i) long_sentence += "cat ";
  long_sentence += "sat.";
  RunResult r = Run({long_sentence, "The <b>dog</b> & cat\xe2\x80\xa8sat."});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Failed to encode sentence: input sequence too long: 24 > 16\n"));
  const std::string json = r.out.substr(r.out.find('['));
  EXPECT_THAT(
      json,
      StartsWith(
          R"([{"text":"The \u003cb\u003edog\u003c/b\u003e \u0026 cat\u2028sat.","vector":[)"));
  EXPECT_EQ(nlohmann::json::parse(json).size(), 1u);

  // Nothing encoded: blank input, or every sentence failing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"   "}, std::vector<std::string>{long_sentence, long_sentence}}) {
    RunResult none = Run(args);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "null\n");
  }
}

TEST_F(EmbedCommandTest, HomeFolderProblemsEndTheProgram) {
  const std::filesystem::path file_home = dir_.path() / "not-a-folder";
  WriteText(file_home, "");
  RunResult r = RunEmbed({"Hello."}, file_home.c_str(), scratch_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error creating models directory: mkdir " + file_home.string() + ": not a directory\n");
  EXPECT_EQ(r.out, "");

  if (::geteuid() != 0) {  // the superuser may write anywhere
    const std::filesystem::path locked = dir_.path() / "locked";
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    r = RunEmbed({"Hello."}, locked.c_str(), scratch_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error creating models directory: mkdir " + (locked / ".kestrune").string() +
                         ": permission denied\n");
  }

  r = RunEmbed({"Hello."}, nullptr, scratch_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error getting home directory: $HOME is not defined\n");
}

// Standard output that cannot be written (a full device, a closed descriptor), when the JSON
// document is written and when the converter's line is: one line on standard error and status 1.
// With standard output closed, the lock file of the model folder holds none of the output. A
// broken pipe ends the program by SIGPIPE, as usual.
TEST_F(EmbedCommandTest, OutputThatCannotBeWrittenIsAnError) {
  const std::filesystem::path folder = home_ / kModelPath;
  struct Case {
    const char* name;
    Stdout out;
    bool converts;
    int status;
    int signal;
    const char* err;  // the last line on standard error
  };
  const Case cases[] = {
      {"full device", Stdout::kDevFull, false, 1, 0,
       "Write error: no space left on device\n"},
      {"full device, converting", Stdout::kDevFull, true, 1, 0,
       "Write error: no space left on device\n"},
      {"closed", Stdout::kClosed, false, 1, 0, "Write error: bad file descriptor\n"},
      {"closed, converting", Stdout::kClosed, true, 1, 0,
       "Write error: bad file descriptor\n"},
      {"broken pipe", Stdout::kBrokenPipe, false, -1, SIGPIPE, nullptr},
      {"broken pipe, converting", Stdout::kBrokenPipe, true, -1, SIGPIPE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / ".kestrune");
    PrefillModel();
    if (!c.converts) {
      ASSERT_EQ(Run({" "}).status, 0);
    }
    const RunResult r = Run({"Hello."}, Writing(c.out));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    if (c.err != nullptr) {
      EXPECT_THAT(r.err, EndsWith(c.err));
      EXPECT_EQ(r.err.find("Write error"), r.err.rfind("Write error"));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("Write error")));
    }
    EXPECT_EQ(ReadAll(folder / ".lock"), "");
    if (c.signal == 0) {
      EXPECT_TRUE(std::filesystem::exists(folder / "mirel_model.bin"));  // converted all the same
    }
  }
}

std::string LastLine(const std::string& text) {
  const std::size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A model folder on a read-only mount: a good model loads, with or without a lock file left by
// an earlier run; a model that still needs converting or fetching fails naming the file.
TEST_F(EmbedCommandTest, ReadOnlyModelFolder) {
  PrefillModel();
  ASSERT_EQ(Run({" "}).status, 0);  // converts, and leaves the lock file
  const std::filesystem::path folder = home_ / kModelPath;
  const std::filesystem::path models = home_ / ".kestrune/models";
  const std::string model = ReadAll(folder / "mirel_model.bin");
  const std::string vocab = ReadAll(folder / "vocab.txt");
  ASSERT_TRUE(std::filesystem::exists(folder / ".lock"));
  for (const bool lock_file : {true, false}) {
    SCOPED_TRACE(lock_file ? "with a lock file" : "without a lock file");
    if (!lock_file) std::filesystem::remove(folder / ".lock");

    const RunResult good = Run({"Hello."}, SeeingReadOnly(models));
    if (good.status == testing_support::kNoReadOnlyView) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_THAT(good.out, StartsWith(R"([{"text":"Hello.","vector":[)"));

    std::filesystem::remove(folder / "mirel_model.bin");
    const RunResult convert = Run({"Hello."}, SeeingReadOnly(models));
    EXPECT_EQ(convert.status, 1);
    EXPECT_THAT(
        Lower(LastLine(convert.err)),
        StartsWith("failed to load model: failed to convert model: open " +
                   Lower((folder / "mirel_model.bin").string()) + ": read-only file system"));
    WriteText(folder / "mirel_model.bin", model);

    std::filesystem::remove(folder / "vocab.txt");
    const RunResult fetch = Run({"Hello."}, SeeingReadOnly(models));
    EXPECT_EQ(fetch.status, 1);
    EXPECT_THAT(LastLine(fetch.err), StartsWith("Failed to load model: error creating file \"" +
                                                (folder / "vocab.txt").string() + "\": "));
    EXPECT_THAT(LastLine(fetch.err), EndsWith(": read-only file system\n"));
    WriteText(folder / "vocab.txt", vocab);

    EXPECT_EQ(std::filesystem::exists(folder / ".lock"), lock_file);
  }
}

// A run that finds the model folder locked by another run says so once, after a second, and goes
// on once the lock is free.
TEST_F(EmbedCommandTest, WaitingForAnotherRunSaysSoOnce) {
  PrefillModel();
  ASSERT_EQ(Run({" "}).status, 0);
  const std::filesystem::path folder = home_ / kModelPath;
  std::optional<common::FileLock> held;
  {
    common::Result<common::FileLock> lock = common::FileLock::Acquire(folder / ".lock");
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    held.emplace(std::move(lock).value());
  }
  const testing_support::Spec spec = EmbedSpec({"Hello."}, home_.c_str(), scratch_);
  const pid_t pid = testing_support::Start(spec);
  ASSERT_GT(pid, 0);
  const std::string line =
      "Waiting for another run to finish with the model folder \"" + folder.string() + "\"...\n";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadAll(spec.err_path).find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(ReadAll(spec.out_path), Not(HasSubstr("[")));  // still waiting
  held.reset();
  const RunResult r = testing_support::Wait(pid, spec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(R"([{"text":"Hello.")"));
  const std::size_t first = r.err.find(line);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, first + 1), std::string::npos);
}

TEST_F(EmbedCommandTest, LoadFailureEndsTheProgram) {
  PrefillModel();
  WriteText(home_ / kModelPath / "config.json", R"({"model_type": "electra"})");
  RunResult r = Run({"Hello."});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to load model: "));
  EXPECT_EQ(r.out, "");
}

// A damaged file in the model folder (cut short by a broken download, or a model file made from a
// cut vocabulary) ends the run with "Failed to load model: " naming the file and the way out,
// never with a panic; before the first conversion as after it.
TEST_F(EmbedCommandTest, DamagedModelFolderNamesTheFileAndTheWayOut) {
  const std::filesystem::path folder = home_ / kModelPath;
  const auto cut = [](const std::filesystem::path& path, std::size_t keep) {
    std::filesystem::resize_file(path, keep);
  };
  struct Case {
    const char* name;
    bool convert_first;  // a good model file is there before the damage
    const char* file;    // the file that the message must name
    std::function<void(const std::filesystem::path&)> damage;
    const char* cause;
  };
  const Case cases[] = {
      {"vocabulary cut before the first run", false, "vocab.txt",
       [&](const auto& dir) { cut(dir / "vocab.txt", 14); },
       "the vocabulary lacks the special token \"[CLS]\""},
      {"vocabulary cut after the conversion", true, "vocab.txt",
       [&](const auto& dir) { cut(dir / "vocab.txt", 14); },
       "the vocabulary lacks the special token \"[CLS]\""},
      {"vocabulary replaced by other text", true, "vocab.txt",
       [](const auto& dir) { WriteText(dir / "vocab.txt", "<html>\n"); },
       "the vocabulary lacks the special token"},
      // The model file was made from a vocabulary that had lost a word; the file is good now.
      {"model file made from a cut vocabulary", false, "mirel_model.bin",
       [&](const auto& dir) {
         const std::string full = ReadAll(dir / "vocab.txt");
         std::string without_cat = full;
         without_cat.erase(without_cat.find("\ncat\n"), 4);
         WriteText(dir / "vocab.txt", without_cat);
         ASSERT_EQ(Run({"Hello."}).status, 0);
         WriteText(dir / "vocab.txt", full);
       },
       "the vocabulary inside the model file lacks \"cat\""},
      {"model file cut short", true, "mirel_model.bin",
       [&](const auto& dir) { cut(dir / "mirel_model.bin", 1000); }, "corrupted or truncated"},
      {"tokenizer configuration cut short", true, "tokenizer_config.json",
       [&](const auto& dir) { cut(dir / "tokenizer_config.json", 10); }, "parse error"},
      {"configuration cut short", true, "config.json",
       [&](const auto& dir) { cut(dir / "config.json", 100); }, "parse error"},
      {"checkpoint cut short", false, "pytorch_model.bin",
       [&](const auto& dir) { cut(dir / "pytorch_model.bin", 5000); }, "pytorch: checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / ".kestrune");
    PrefillModel();
    if (c.convert_first) {
      ASSERT_EQ(Run({"Hello."}).status, 0);
    }
    c.damage(folder);
    for (int run = 0; run < 2; ++run) {  // the same on every later run
      const RunResult r = Run({"The cat sat."});
      EXPECT_EQ(r.status, 1);
      const std::string line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_THAT(line, StartsWith("Failed to load model: "));
      EXPECT_THAT(line, HasSubstr("\"" + (folder / c.file).string() + "\""));
      EXPECT_THAT(line, HasSubstr(c.cause));
      EXPECT_THAT(line, HasSubstr("(removing the model folder \"" + folder.string() +
                                  "\" fetches its files again)\n"));
      EXPECT_THAT(r.err, Not(HasSubstr("panic")));
      EXPECT_THAT(r.out, Not(HasSubstr("[")));
    }
  }
}

// The program's output on many sentences, with failures among them, is byte for byte what the
// task gives when it encodes one sentence after the other, on one processor and on all of them.
TEST_F(EmbedCommandTest, ManySentencesGiveTheOneAtATimeOutput) {
  PrefillModel();
  ASSERT_EQ(Run({" "}).status, 0);  // converts the model
  const std::vector<std::string> shapes = {
      "The cat sat on the mat.",
      "Who plays here?",
      "The dog ran, the cat sat, the dog ran, the cat sat on a mat.",  // too long for 16
      "Hello world.",
      "What is good & what is bad <here>?",
      "There is a dog playing."};
  std::vector<std::string> args;
  std::vector<std::string_view> texts;
  for (int i = 0; i < 150; ++i) args.push_back(shapes[(i * 7) % shapes.size()]);
  for (const std::string& a : args) texts.push_back(a);

  auto task = draventa::tasks::textencoding::bert::LoadTextEncoding((home_ / kModelPath).string());
  ASSERT_TRUE(task.ok()) << task.error().message();
  std::optional<std::vector<EmbeddingResult>> results;
  std::string failures;
  for (const std::string& a : args) {
    auto r = (*task)->Encode(common::context::Background(), a, 0);
    if (!r.ok()) {
      failures += "Failed to encode sentence: " + r.error().message() + "\n";
      continue;
    }
    if (!results) results.emplace();
    results->push_back({a, r->Vector->Data().F64().ToVector()});
  }
  ASSERT_THAT(failures, HasSubstr("input sequence too long: "));
  const std::optional<std::string> want = ResultsJSON(results);
  ASSERT_TRUE(want.has_value());

  for (bool one_cpu : {false, true}) {
    SCOPED_TRACE(one_cpu ? "one processor" : "all processors");
    RunResult r = Run(args, OnOneCpu(one_cpu));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, *want + "\n");
    // Only the failures, in input order, after the loader's log records.
    std::string err_failures;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Failed to encode sentence: ")) err_failures += line + "\n";
    }
    EXPECT_EQ(err_failures, failures);
  }
}

// A damaged weight that turns the vector of some sentences into NaN: those sentences are
// reported and skipped, the others written as usual.
TEST_F(EmbedCommandTest, SentencesWithNonFiniteVectorsAreReportedAndSkipped) {
  PrefillModel();
  ASSERT_EQ(Run({" "}).status, 0);  // converts the model
  const std::filesystem::path model_file = home_ / kModelPath / "mirel_model.bin";
  {
    // Overwrite the first value of the word row of "dog" (id 10) with +Inf in the model file.
    auto task =
        draventa::tasks::textencoding::bert::LoadTextEncoding((home_ / kModelPath).string());
    ASSERT_TRUE(task.ok()) << task.error().message();
    const auto row = (*task)->Model->Bert->Embeddings->Tokens->Weights.at(10)->Data().F32();
    const std::vector<float> values(row.begin(), row.end());
    const std::string needle(reinterpret_cast<const char*>(values.data()),
                             values.size() * sizeof(float));
    std::string bytes = ReadAll(model_file);
    const std::size_t at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(needle, at + 1), std::string::npos);
    const float inf = std::numeric_limits<float>::infinity();
    bytes.replace(at, sizeof(float), reinterpret_cast<const char*>(&inf), sizeof(float));
    WriteText(model_file, bytes);
  }
  const std::string nan_line =
      "Failed to encode sentence: the vector holds NaN or an infinity (the model's weights may be "
      "damaged)\n";

  RunResult r = Run({"The cat sat.", "The dog ran.", "Hello world."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(nan_line));
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["text"], "The cat sat.");
  EXPECT_EQ(doc[1]["text"], "Hello world.");

  RunResult none = Run({"The dog ran."});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "null\n");
  EXPECT_THAT(none.err, HasSubstr(nan_line));
}

// EncodeAll with a stand-in encoder whose texts take random times, so that they complete out of
// order: the document and the failure lines come out in input order, byte for byte as the
// one-at-a-time writer gives them, for inputs longer than the window too.
TEST(EncodeAllTest, WritesInInputOrderWhateverTheCompletionOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int n : {0, 1, 3, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::string> storage;
    for (int i = 0; i < n; ++i) {
      storage.push_back(i % 5 == 0 ? "fail " + std::to_string(i)
                        : i % 7 == 0 ? "nan " + std::to_string(i)
                        : i % 11 == 0 ? "inf " + std::to_string(i)
                                      : "text <" + std::to_string(i) + "> \"q\" \xe2\x80\xa8");
    }
    const std::vector<std::string_view> texts(storage.begin(), storage.end());
    auto vector_of = [](std::string_view t) {
      const double x = static_cast<double>(t.size());
      return std::vector<double>{x, -x / 3, 1e-7 * x, 0.1f * x, 1e21 * x};
    };
    std::mt19937 rng(n);
    std::vector<int> delays_us;
    for (int i = 0; i < n; ++i) delays_us.push_back(static_cast<int>(rng() % 300));
    const Encoder encode = [&](std::string_view t) -> common::Result<std::vector<double>> {
      const int i = std::stoi(std::string(t.substr(t.find_first_of("0123456789"))));
      std::this_thread::sleep_for(std::chrono::microseconds(delays_us[i]));
      if (t.starts_with("fail")) return common::Error("cannot encode " + std::string(t));
      std::vector<double> v = vector_of(t);
      if (t.starts_with("nan")) v[2] = nan;
      if (t.starts_with("inf")) v[4] = -inf;
      return v;
    };

    std::optional<std::vector<EmbeddingResult>> results;
    std::string want_err;
    for (std::string_view t : texts) {
      if (t.starts_with("fail")) {
        want_err += "Failed to encode sentence: cannot encode " + std::string(t) + "\n";
      } else if (t.starts_with("nan") || t.starts_with("inf")) {
        want_err +=
            "Failed to encode sentence: the vector holds NaN or an infinity (the model's weights "
            "may be damaged)\n";
      } else {
        if (!results) results.emplace();
        results->push_back({std::string(t), vector_of(t)});
      }
    }
    std::mutex mu;  // the writer is one thread at a time, but not always the same one
    std::string out, err;
    const common::Status written = EncodeAll(texts, encode,
                                             Output{[&](std::string_view s) {
                                                      std::lock_guard lock(mu);
                                                      out += s;
                                                      return common::OkStatus();
                                                    },
                                                    [&](std::string_view s) {
                                                      std::lock_guard lock(mu);
                                                      err += s;
                                                    }});
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(out, *ResultsJSON(results) + "\n");
    EXPECT_EQ(err, want_err);
  }
}

// A failed write of the document ends the work: it is returned, nothing more is written, and the
// texts not yet taken up are not encoded. The document is written in pieces of 64 KiB and its end.
TEST(EncodeAllTest, StopsAtTheFirstFailedWrite) {
  for (const int n : {3, 20000}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> storage(n, "some text");
    const std::vector<std::string_view> texts(storage.begin(), storage.end());
    std::atomic<int> encoded{0};
    const Encoder encode = [&](std::string_view) -> common::Result<std::vector<double>> {
      ++encoded;
      return std::vector<double>{0.125, -2.5, 1e-7, 3.75};
    };
    std::atomic<int> writes{0}, failure_lines{0};
    const common::Status written =
        EncodeAll(texts, encode,
                  Output{[&](std::string_view) {
                           ++writes;
                           return common::Status(common::Error("no space left on device"));
                         },
                         [&](std::string_view) { ++failure_lines; }});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "no space left on device");
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(failure_lines, 0);
    if (n > 3) {
      EXPECT_LT(encoded, n);
    }
  }
}

TEST(ResultsJSONTest, CompactWithShortestNumbers) {
  std::optional<std::vector<EmbeddingResult>> results;
  EXPECT_EQ(ResultsJSON(results), "null");
  results.emplace();
  results->push_back({"a\"b\\", {0, -0.5, 1.5e-7, 1e-6, 1e21, 123456789012345680000.0, 0.1f}});
  EXPECT_EQ(
      ResultsJSON(results),
      R"([{"text":"a\"b\\","vector":[0,-0.5,1.5e-7,0.000001,1e+21,123456789012345680000,0.10000000149011612]}])");
  results->push_back({"x", {std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(ResultsJSON(results), std::nullopt);
}

}  // namespace
}  // namespace kestrune_embed
