// A whole conversion (converter::Convert) of a model folder whose "config.json" is the input, over
// the files of a small fixture of the family that the input's "model_type" names. An input that
// holds a NUL byte (which no JSON text holds) is the configuration up to it and the checkpoint
// "pytorch_model.bin" after it; otherwise the fixture's checkpoint is used. The folder also holds
// an older model file. A conversion never stops the program, and it ends one of two ways: it fails,
// having handed nothing to its progress and left the folder as it was (the older model file
// included), or it hands over its whole progress line, and the model file that it wrote loads as
// the record of the first "architectures" entry (and, for a BERT head, passes the checks that the
// BERT task loaders make of it; a BART head loads through its task's loader, with the tokenizer
// files of the fixture: text generation, or zero-shot classification unless "label2id" lacks the
// entailment or contradiction label, which makes a classifier of other labels).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "draventa/pkg/converter/converter.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/models/bert/bert.h"
#include "draventa/pkg/models/models.h"
#include "draventa/pkg/tasks/internal/bert/loader.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"
#include "draventa/pkg/vocabulary/vocabulary.h"
#include "mirel/nn/modelfile.h"

namespace {

namespace fs = std::filesystem;
namespace mbert = draventa::models::bert;
namespace mbart = draventa::models::bart;

constexpr std::string_view kOldModel = "an older model file";

// A model type, the first "architectures" entry (empty: any other), the fixture whose files the
// folder of that kind holds, and the files.
struct Family {
  std::string_view model_type;
  std::string_view architecture;
  std::string_view fixture;  // under tests/fixtures
  std::vector<std::string_view> files;
};

const std::vector<std::string_view> kBertFiles = {"pytorch_model.bin", "vocab.txt",
                                                  "tokenizer_config.json"};
const std::vector<std::string_view> kBpeFiles = {"pytorch_model.bin", "vocab.json", "merges.txt"};
const Family kFamilies[] = {
    {"bert", "", "bert/bert_model", kBertFiles},
    {"bert", "BertForMaskedLM", "bert/bert_masked_lm", kBertFiles},
    {"bert", "BertForQuestionAnswering", "bert/bert_question_answering", kBertFiles},
    {"bert", "BertForSequenceClassification", "bert/bert_sequence_classification", kBertFiles},
    {"bert", "BertForTokenClassification", "bert/bert_token_classification", kBertFiles},
    {"electra", "", "bert/electra_model", kBertFiles},
    {"bart", "", "bart_tasks/bart_generation", kBpeFiles},
    {"bart", "BartForSequenceClassification", "bart_tasks/bart_zeroshot", kBpeFiles},
    {"marian", "", "bart_tasks/marian", {"pytorch_model.bin", "vocab.json", "source.spm"}},
    {"pegasus", "", "bart_tasks/pegasus", {"pytorch_model.bin", "spiece.model"}},
};

bool IsBert(const Family& family) { return family.fixture.starts_with("bert/"); }

// The first "architectures" entry of a configuration that reads ("" otherwise).
std::string FirstArchitecture(std::string_view config, bool bert) {
  std::optional<std::vector<std::string>> list;
  if (bert) {
    auto c = mbert::ConfigFromJSON<mbert::Config>(config);
    if (c.ok()) list = c->Architectures;
  } else {
    auto c = mbart::ConfigFromJSON(config);
    if (c.ok()) list = c->Architecture;
  }
  return list.has_value() && !list->empty() ? list->front() : "";
}

// The row of the model type and the first architecture; the type's first row for any other
// architecture, and the first row for any other type (which the conversion refuses).
const Family& Choose(std::string_view config, const std::string& model_type) {
  const Family* chosen = nullptr;
  for (const Family& f : kFamilies) {
    if (f.model_type != model_type) continue;
    if (chosen == nullptr) chosen = &f;
    if (!f.architecture.empty() && FirstArchitecture(config, IsBert(f)) == f.architecture) {
      return f;
    }
  }
  return chosen != nullptr ? *chosen : kFamilies[0];
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// A folder of this process's own with one sub-folder per family, removed at exit (the text is
// never destroyed, so the exit handler can still read it).
const fs::path& Root() {
  static const fs::path* const root = [] {
    std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    t += "/conversion_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(t.data()) != nullptr);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*root, ec);
    });
    return new fs::path(t);
  }();
  return *root;
}

// The family's folder with the fixture's files (the checkpoint as `checkpoint` when given) and the
// older model file, and the names of what it holds.
fs::path Prepare(const Family& family, const std::string* checkpoint) {
  const fs::path dir = Root() / family.model_type;
  const fs::path fixture = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures" / family.fixture;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (std::string_view file : family.files) {
    if (file == "pytorch_model.bin" && checkpoint != nullptr) {
      WriteFile(dir / file, *checkpoint);
    } else {
      fs::copy_file(fixture / file, dir / file);
    }
  }
  WriteFile(dir / "mirel_model.bin", kOldModel);
  return dir;
}

std::vector<std::string> Contents(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Reports(const common::Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
  return s.ok();
}

// Whether the model file loads as the record R and, for a BERT head, passes the checks that the
// BERT task loaders make against the folder's "vocab.txt".
template <class R>
bool Loads(const fs::path& dir) {
  const std::string model = (dir / "mirel_model.bin").string();
  auto loaded = mirel::nn::LoadFromFile<R>(model);
  if (!Reports(loaded.status(), "the model file does not load")) return false;
  if constexpr (requires { (*loaded)->Bert; }) {
    const mbert::Model* bert = (*loaded)->Bert.get();
    if (!draventa::tasks::internal::bert::IsCompleteBert(bert)) {
      std::fprintf(stderr, "the model file holds no whole BERT model\n");
      return false;
    }
    const std::string vocab_path = (dir / "vocab.txt").string();
    auto vocab = draventa::vocabulary::NewFromFile(vocab_path);
    FUZZ_CHECK(vocab.ok());
    return Reports(
        draventa::tasks::internal::bert::CheckVocabularies(*vocab, vocab_path, *bert, model),
        "the task loaders refuse the model file");
  }
  return true;
}

// Whether the model file loads as the record that the first "architectures" entry names.
bool LoadsAsWritten(const Family& family, const fs::path& dir) {
  const std::string config = (dir / "config.json").string();
  if (IsBert(family)) {
    auto c = mbert::ConfigFromFile<mbert::Config>(config);
    FUZZ_CHECK(c.ok());
    const std::string arch = c->Architectures.has_value() ? c->Architectures->front() : "BertBase";
    if (arch == "BertModel") return Loads<mbert::ModelForSequenceEncoding>(dir);
    if (arch == "BertForMaskedLM") return Loads<mbert::ModelForMaskedLM>(dir);
    if (arch == "BertForQuestionAnswering") return Loads<mbert::ModelForQuestionAnswering>(dir);
    if (arch == "BertForTokenClassification") {
      return Loads<mbert::ModelForTokenClassification>(dir);
    }
    if (arch == "BertForSequenceClassification") {
      return Loads<mbert::ModelForSequenceClassification>(dir);
    }
    // The bare model, which no task reads.
    FUZZ_CHECK(arch == "BertBase");
    return Loads<mbert::Model>(dir);
  }
  auto c = mbart::ConfigFromFile(config);
  FUZZ_CHECK(c.ok());
  const std::string arch = c->Architecture.has_value() ? c->Architecture->front() : "BartBase";
  if (arch == "BartForSequenceClassification") {
    if (!Loads<mbart::ModelForSequenceClassification>(dir)) return false;
    auto task = draventa::tasks::zeroshotclassifier::bart::LoadZeroShotClassifier(dir.string());
    if (!task.ok() && (!c->EntailmentID().ok() || !c->ContradictionID().ok())) {
      FUZZ_CHECK(task.error().message() == "bart: `entailment` label not found" ||
                 task.error().message() == "bart: `contradiction` label not found");
      return true;
    }
    return Reports(task.status(), "the zero-shot task refuses the model file");
  }
  if (arch == "BartBase") return Loads<mbart::Model>(dir);
  if (!Loads<mbart::ModelForConditionalGeneration>(dir)) return false;
  return Reports(draventa::tasks::textgeneration::bart::LoadTextGeneration(dir.string()).status(),
                 "the text-generation task refuses the model file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view config = input.substr(0, nul);
  std::string checkpoint;
  if (nul != std::string_view::npos) checkpoint = std::string(input.substr(nul + 1));

  // The folder by the input's own "model_type" and first architecture.
  const fs::path probe = Root() / "probe";
  fs::create_directories(probe);
  WriteFile(probe / "config.json", config);
  auto read = draventa::models::ReadCommonModelConfig(probe.string(), "");
  const Family& family = Choose(config, read.ok() ? read->ModelType : "");

  const fs::path dir = Prepare(family, nul == std::string_view::npos ? nullptr : &checkpoint);
  WriteFile(dir / "config.json", config);
  const std::vector<std::string> before = Contents(dir);

  std::string progress;
  const common::Status converted = draventa::converter::Convert<float>(
      dir.string(), /*overwrite=*/true, [&progress](std::string_view text) { progress += text; });
  const std::string model = (dir / "mirel_model.bin").string();
  FUZZ_CHECK(Contents(dir) == before);
  if (!converted.ok()) {
    FUZZ_CHECK(!converted.error().message().empty());
    FUZZ_CHECK(progress.empty());
    FUZZ_CHECK(ReadFile(model) == kOldModel);
    return 0;
  }
  FUZZ_CHECK(progress == "Serializing model to \"" + model + "\"... Done.\n");
  FUZZ_CHECK(LoadsAsWritten(family, dir));
  return 0;
}
