// The five BERT task loaders read a model folder the same way: the same checks of the vocabulary
// against the model file, and file errors that name the file and the way out, in each task's words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"
#include "draventa/pkg/tasks/model_folder.h"
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"
#include "draventa/pkg/tasks/textclassification/bert/bert.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"
#include "testing/temp_folder.h"

namespace draventa::tasks::internal::bert {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace draventa::tasks::testing;
using testing_support::TempFolder;

// The load's error message, or "(loaded)".
template <class R>
std::string Outcome(const R& loaded) {
  return loaded.ok() ? "(loaded)" : loaded.error().message();
}

struct Task {
  const char* words;    // the task in the loader's messages
  const char* fixture;  // a BERT fixture with the task's head
  const char* head;     // the head in "the model file holds no BERT <head> model"
  std::function<std::string(const std::string&)> load;
};

const Task kTasks[] = {
    {"text encoding", "bert_model", "sequence-encoding",
     [](const std::string& p) { return Outcome(textencoding::bert::LoadTextEncoding(p)); }},
    {"text classification", "bert_sequence_classification", "sequence-classification",
     [](const std::string& p) {
       return Outcome(textclassification::bert::LoadTextClassification(p));
     }},
    {"token classification", "bert_token_classification", "token-classification",
     [](const std::string& p) {
       return Outcome(tokenclassification::bert::LoadTokenClassification(p));
     }},
    {"question-answering", "bert_question_answering", "question-answering",
     [](const std::string& p) {
       return Outcome(questionanswering::bert::LoadQuestionAnswering(p));
     }},
    {"language modeling", "bert_masked_lm", "masked-LM",
     [](const std::string& p) {
       return Outcome(languagemodeling::bert::LoadMaskedLanguageModel(p));
     }},
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A converted folder of each task's fixture, made once; every case works on a copy.
class BertLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    converted_ = std::make_unique<TempFolder>();
    for (const Task& t : kTasks) ConvertedFixture(t.fixture, converted_->path() / t.fixture);
  }
  static void TearDownTestSuite() {
    converted_.reset();
  }

  // A fresh copy of the converted folder of `task` in `dir`.
  static void CopyConverted(const Task& task, const fs::path& dir) {
    fs::copy(converted_->path() / task.fixture, dir, fs::copy_options::recursive);
  }

  static std::string Advice(const fs::path& dir) {
    return " (removing the model folder \"" + dir.string() + "\" fetches its files again)";
  }

 private:
  static std::unique_ptr<TempFolder> converted_;
};

std::unique_ptr<TempFolder> BertLoaderTest::converted_;

// A vocab.txt that cannot serve the model (a special token missing, or a term that the model's
// own vocabulary lacks or holds under another id) is refused at load by every task, naming the file at fault; the pieces
// would otherwise stop the program at the first text that needs them.
TEST_F(BertLoaderTest, DamagedVocabularyIsALoadError) {
  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the intact vocab.txt
    const char* file;                                      // the file the error names
    const char* cause;
  };
  const auto without = [](const std::string& line) {
    return [line](const std::string& vocab) {
      std::string out = vocab;
      const std::size_t at = out.find(line + "\n");
      EXPECT_NE(at, std::string::npos) << line;
      return out.erase(at, line.size() + 1);
    };
  };
  const Damage damages[] = {
      {"no [UNK]", without("[UNK]"), "vocab.txt",
       "the vocabulary lacks the special token \"[UNK]\""},
      {"no [CLS]", without("[CLS]"), "vocab.txt",
       "the vocabulary lacks the special token \"[CLS]\""},
      {"no [SEP]", without("[SEP]"), "vocab.txt",
       "the vocabulary lacks the special token \"[SEP]\""},
      // Cut inside "cat": the last line holds a term of no model.
      {"cut", [](const std::string& vocab) { return vocab.substr(0, vocab.find("\ncat\n") + 3); },
       "mirel_model.bin", "the vocabulary inside the model file lacks \"ca\", which \"vocab.txt\" holds"},
      {"cut before the specials", [](const std::string& vocab) { return vocab.substr(0, 8); },
       "vocab.txt", "the vocabulary lacks the special token \"[CLS]\""},
      // The same terms in another order: masked-word prediction would name each predicted id by
      // the wrong term.
      {"two terms swapped",
       [](const std::string& vocab) {
         std::string out = vocab;
         out.replace(out.find("\ncat\n"), 5, "\ndog\n");
         out.replace(out.rfind("\ndog\n"), 5, "\ncat\n");
         return out;
       },
       "mirel_model.bin",
       "the vocabulary inside the model file gives \"dog\" the id 10, \"vocab.txt\" the id 6"},
  };
  for (const Task& task : kTasks) {
    SCOPED_TRACE(task.words);
    TempFolder dir;
    CopyConverted(task, dir.path());
    const fs::path vocab_path = dir.path() / "vocab.txt";
    const std::string intact = ReadText(vocab_path);
    ASSERT_EQ(task.load(dir.path().string()), "(loaded)");
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      WriteText(vocab_path, d.edit(intact));
      EXPECT_EQ(task.load(dir.path().string()),
                "failed to load bert model: \"" + (dir.path() / d.file).string() + "\": " +
                    d.cause + Advice(dir.path()));
    }
  }
}

// Every file error of every task names the step in the task's words, the file, and the way out.
TEST_F(BertLoaderTest, FileErrorsNameTheStepAndTheFile) {
  struct Damage {
    const char* file;
    const char* content;  // null: the file is removed
    const char* step;     // "failed to load <step> for <task>: "; null: the file is not read
    bool (*reads)(const Task&);
  };
  const auto all = [](const Task&) { return true; };
  const auto with_lower_case = [](const Task& t) {
    return std::string(t.words) != "question-answering";
  };
  const auto with_labels = [](const Task& t) {
    return std::string(t.words).find("classification") != std::string::npos;
  };
  const Damage damages[] = {
      {"vocab.txt", nullptr, "vocabulary", all},
      {"tokenizer_config.json", nullptr, "tokenizer config", with_lower_case},
      {"tokenizer_config.json", "[", "tokenizer config", with_lower_case},
      {"config.json", nullptr, "config", with_labels},
      {"config.json", R"({"id2label": 3})", "config", with_labels},
      {"config.json", R"({"id2label": {"0": "a", "x": "b"}})", "config", with_labels},
      {"mirel_model.bin", nullptr, nullptr, all},
      {"mirel_model.bin", "not a model", nullptr, all},
  };
  for (const Task& task : kTasks) {
    SCOPED_TRACE(task.words);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.file) + (d.content == nullptr ? " removed" : " damaged"));
      TempFolder dir;
      CopyConverted(task, dir.path());
      if (d.content == nullptr) {
        fs::remove(dir.path() / d.file);
      } else {
        WriteText(dir.path() / d.file, d.content);
      }
      const std::string got = task.load(dir.path().string());
      if (!d.reads(task)) {
        EXPECT_EQ(got, "(loaded)");
        continue;
      }
      const std::string prefix = d.step == nullptr
                                     ? std::string("failed to load bert model: ")
                                     : "failed to load " + std::string(d.step) + " for " +
                                           task.words + ": ";
      EXPECT_THAT(got, StartsWith(prefix));
      EXPECT_THAT(got, HasSubstr((dir.path() / d.file).string()));
      EXPECT_THAT(got, EndsWith(Advice(dir.path())));
    }
  }
}

// A model file without the task's head (here the bare model) is refused in the head's words.
TEST_F(BertLoaderTest, ModelFileWithoutTheHeadIsRefused) {
  for (const Task& task : kTasks) {
    SCOPED_TRACE(task.words);
    TempFolder dir;
    CopyFixture(task.fixture, dir.path());
    EditJSON(dir.path() / "config.json",
             [](nlohmann::json& j) { j["architectures"] = {"BertBase"}; });
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(converter::bert::Convert<float>(dir.path().string(), true).ok());
    ::testing::internal::GetCapturedStdout();
    const std::string model_file = (dir.path() / "mirel_model.bin").string();
    EXPECT_EQ(task.load(dir.path().string()),
              "failed to load bert model: \"" + model_file + "\": the model file holds no BERT " +
                  task.head + " model" + Advice(dir.path()));
  }
}

}  // namespace
}  // namespace draventa::tasks::internal::bert
