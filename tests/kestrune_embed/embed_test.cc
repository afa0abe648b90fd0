#include "embed.h"

#include <fcntl.h>
#include <sched.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"

extern char** environ;

namespace kestrune_embed {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace draventa::tasks::testing;

constexpr const char* kModelPath = ".kestrune/models/sentence-transformers/all-MiniLM-L6-v2";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with `args`, HOME set to `home` (unset when null), and the rest of the
// environment as it is.
// With `one_cpu`, the program may use only the first processor of this process.
RunResult RunEmbed(const std::vector<std::string>& args, const char* home,
                   const std::filesystem::path& scratch, bool one_cpu = false) {
  const std::string program =
      std::string(KESTRUNE_BINARY_DIR) + "/cmd/kestrune_embed/kestrune_embed";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env_strings.emplace_back(*e);
  }
  if (home != nullptr) env_strings.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out_path = (scratch / "stdout").string(),
                    err_path = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  RunResult r;
  // The child inherits the processor mask of this thread, which is restored at once.
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof(all), &all);
  if (one_cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof(one), &one);
  }
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (one_cpu) ::sched_setaffinity(0, sizeof(all), &all);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  return r;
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
  RunResult Run(const std::vector<std::string>& args, bool one_cpu = false) {
    return RunEmbed(args, home_.c_str(), scratch_, one_cpu);
  }

  TempDir dir_;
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
    auto r = (*task)->Encode(draventa::tasks::context::Background(), a, 0);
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
    RunResult r = Run(args, one_cpu);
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
    EncodeAll(texts, encode,
              Output{[&](std::string_view s) {
                       std::lock_guard lock(mu);
                       out += s;
                     },
                     [&](std::string_view s) {
                       std::lock_guard lock(mu);
                       err += s;
                     }});
    EXPECT_EQ(out, *ResultsJSON(results) + "\n");
    EXPECT_EQ(err, want_err);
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
