// A damaged BART-family model folder, loaded by the task that its record serves and asked once:
// any tokenizer files, any change to the configuration stored in the model file and any text give
// a task or a load error, and the task a response or an error; never a crash or a hang. A
// response keeps its promises: generation gives at most "num_beams" texts (valid UTF-8) with
// finite scores, best first; zero-shot classification gives every candidate label once with a
// score between 0 and 1, best first, the scores of joint scoring adding up to 1.
//
// The input names a fixture of tests/fixtures/bart_tasks on its first line ("marian", "pegasus",
// "bart_generation" or "bart_zeroshot"; any other line picks one by its length), then holds
// sections, each a line "@@ <name>" followed by its content up to the line end before the next
// such line:
//   - "vocab.json", "merges.txt", "source.spm", "spiece.model": that file of the folder, as given;
//     "@@ -<file>" removes it;
//   - "stored": a JSON object whose keys replace those of the fixture's "config.json" in the
//     configuration stored in "mirel_model.bin" (its "Draventa" settings stay unless given);
//   - "model-bytes": damage to "mirel_model.bin" (after "stored"), in groups of 5 bytes: a 4-byte
//     little-endian offset (modulo the file's size) and the byte written there; "model-size": a
//     decimal size the file is cut to;
//   - "text": the text to generate from or to classify (the fixture's sample text when absent);
//   - "options": generation options as a JSON object ("temperature", "top_k", "top_p", "sample");
//   - "labels" (one a line), "template" and "multi" (present: multi-label): zero-shot parameters.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/context.h"
#include "common/utf8.h"
#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"
#include "mirel/nn/modelfile.h"

namespace {

namespace fs = std::filesystem;
namespace mb = draventa::models::bart;
using nlohmann::json;

constexpr const char* kFixtures[] = {"marian", "pegasus", "bart_generation", "bart_zeroshot"};
constexpr const char* kFolderFiles[] = {"vocab.json", "merges.txt", "source.spm", "spiece.model"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A fresh folder under the temporary folder, removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string templ = (fs::temp_directory_path() / "bart_task_fuzz.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = templ;
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fixture's folder files, its "config.json" and its converted model file, made once.
struct Fixture {
  std::map<std::string, std::string> files;
  json config;
  std::string model_file;
};

const Fixture& FixtureNamed(const std::string& name) {
  static std::map<std::string, Fixture> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const fs::path source = fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart_tasks" / name;
  ScratchFolder scratch;
  Fixture f;
  for (const auto& entry : fs::directory_iterator(source)) {
    const std::string file = entry.path().filename().string();
    if (file == "expected.json") continue;
    fs::copy_file(entry.path(), scratch.path() / file);
    if (file != "pytorch_model.bin" && file != "config.json") {
      f.files[file] = ReadFile(entry.path());
    }
  }
  f.config = json::parse(ReadFile(source / "config.json"));
  auto converted = draventa::converter::bart::Convert<float>(scratch.path().string(), true,
                                                             [](std::string_view) {});
  if (!converted.ok()) {
    std::fprintf(stderr, "converting %s: %s\n", name.c_str(), converted.error().message().c_str());
    std::abort();
  }
  f.model_file = ReadFile(scratch.path() / mirel::nn::kModelFileName);
  return made.emplace(name, std::move(f)).first->second;
}

// The sections of the input after its first line.
std::map<std::string, std::string> Sections(std::string_view rest) {
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  bool first_line = true;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.starts_with("@@ ")) {
      current = &out[std::string(line.substr(3))];
      current->clear();
      first_line = true;
      continue;
    }
    if (current == nullptr) continue;
    if (!first_line) current->push_back('\n');
    current->append(line);
    first_line = false;
  }
  return out;
}

// Writes the model file with the stored configuration changed by `patch` (a JSON object).
template <class M>
void WriteModel(const Fixture& f, const fs::path& folder, const std::string* patch) {
  const fs::path path = folder / mirel::nn::kModelFileName;
  WriteFile(path, f.model_file);
  if (patch == nullptr) return;
  const json changes = json::parse(*patch, nullptr, /*allow_exceptions=*/false);
  if (!changes.is_object()) return;
  json merged = f.config;
  merged.update(changes);
  auto config = mb::ConfigFromJSON(merged.dump());
  if (!config.ok()) return;
  auto model = mirel::nn::LoadFromFile<M>(path.string());
  FUZZ_CHECK(model.ok());
  if (!changes.contains("Draventa")) config->Draventa = (*model)->Bart->Config.Draventa;
  (*model)->Bart->Config = *config;
  FUZZ_CHECK(mirel::nn::DumpToFile(**model, path.string()).ok());
}

// Damages the model file as the sections "model-bytes" and "model-size" say.
void DamageModel(const fs::path& folder, const std::map<std::string, std::string>& sections) {
  const auto bytes = sections.find("model-bytes");
  const auto size = sections.find("model-size");
  if (bytes == sections.end() && size == sections.end()) return;
  const fs::path path = folder / mirel::nn::kModelFileName;
  std::string model = ReadFile(path);
  if (bytes != sections.end() && !model.empty()) {
    const std::string& d = bytes->second;
    for (std::size_t i = 0; i + 5 <= d.size(); i += 5) {
      std::uint32_t at = 0;
      for (int k = 3; k >= 0; --k) at = at << 8 | static_cast<unsigned char>(d[i + k]);
      model[at % model.size()] = d[i + 4];
    }
  }
  if (size != sections.end()) {
    const std::size_t n = std::strtoull(size->second.c_str(), nullptr, 10);
    if (n < model.size()) model.resize(n);
  }
  WriteFile(path, model);
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = common::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

draventa::tasks::textgeneration::Options OptionsOf(const std::string* text) {
  draventa::tasks::textgeneration::Options o;
  if (text == nullptr) return o;
  const json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return o;
  using draventa::utils::nullable::Of;
  if (auto it = j.find("temperature"); it != j.end() && it->is_number()) {
    o.Temperature = Of(it->get<double>());
  }
  if (auto it = j.find("top_k"); it != j.end() && it->is_number_integer()) {
    o.TopK = Of(static_cast<int>(it->get<std::int64_t>()));
  }
  if (auto it = j.find("top_p"); it != j.end() && it->is_number()) o.TopP = Of(it->get<double>());
  if (auto it = j.find("sample"); it != j.end() && it->is_boolean()) o.Sample = Of(it->get<bool>());
  return o;
}

void Generate(const std::string& folder, const std::string& text, const std::string* options) {
  auto task = draventa::tasks::textgeneration::bart::LoadTextGeneration(folder);
  if (!task.ok()) {
    FUZZ_CHECK(!task.error().message().empty());
    return;
  }
  const draventa::tasks::textgeneration::Options opts = OptionsOf(options);
  auto r = (*task)->Generate(common::context::Background(), text, options ? &opts : nullptr);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().message().empty());
    return;
  }
  FUZZ_CHECK(r->Texts.size() == r->Scores.size());
  FUZZ_CHECK(r->Texts.size() <= static_cast<std::size_t>((*task)->Model->Bart->Config.NumBeams));
  for (std::size_t i = 0; i < r->Texts.size(); ++i) {
    FUZZ_CHECK(ValidUTF8(r->Texts[i]));
    FUZZ_CHECK(std::isfinite(r->Scores[i]));
    if (i > 0) FUZZ_CHECK(r->Scores[i - 1] >= r->Scores[i]);
  }
}

void Classify(const std::string& folder, const std::string& text,
              const std::map<std::string, std::string>& sections) {
  auto task = draventa::tasks::zeroshotclassifier::bart::LoadZeroShotClassifier(folder);
  if (!task.ok()) {
    FUZZ_CHECK(!task.error().message().empty());
    return;
  }
  draventa::tasks::zeroshotclassifier::Parameters p;
  p.HypothesisTemplate = "this is {}.";
  p.CandidateLabels = {"a cat", "rain"};
  if (auto it = sections.find("template"); it != sections.end()) p.HypothesisTemplate = it->second;
  if (auto it = sections.find("labels"); it != sections.end()) {
    p.CandidateLabels.clear();
    std::string_view rest = it->second;
    // At most 8 labels: each is a pass of the model.
    while (p.CandidateLabels.size() < 8) {
      const std::size_t lf = rest.find('\n');
      p.CandidateLabels.emplace_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  p.MultiLabel = sections.count("multi") != 0;
  auto r = (*task)->Classify(common::context::Background(), text, p);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().message().empty());
    return;
  }
  FUZZ_CHECK(r->Labels.size() == p.CandidateLabels.size());
  FUZZ_CHECK(r->Scores.size() == p.CandidateLabels.size());
  std::vector<std::string> given = p.CandidateLabels, got = r->Labels;
  std::sort(given.begin(), given.end());
  std::sort(got.begin(), got.end());
  FUZZ_CHECK(given == got);
  double sum = 0;
  for (std::size_t i = 0; i < r->Scores.size(); ++i) {
    FUZZ_CHECK(r->Scores[i] >= 0 && r->Scores[i] <= 1);
    if (i > 0) FUZZ_CHECK(r->Scores[i - 1] >= r->Scores[i]);
    sum += r->Scores[i];
  }
  if (!p.MultiLabel && p.CandidateLabels.size() > 1) FUZZ_CHECK(std::abs(sum - 1) < 1e-6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view first = input.substr(0, lf);
  std::string name;
  for (const char* fixture : kFixtures) {
    if (first == fixture) name = fixture;
  }
  if (name.empty()) name = kFixtures[first.size() % std::size(kFixtures)];
  const auto sections =
      Sections(lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1));
  const Fixture& f = FixtureNamed(name);

  ScratchFolder folder;
  WriteFile(folder.path() / "config.json", f.config.dump());
  for (const auto& [file, content] : f.files) WriteFile(folder.path() / file, content);
  for (const char* file : kFolderFiles) {
    if (auto it = sections.find(file); it != sections.end()) {
      WriteFile(folder.path() / file, it->second);
    }
    if (sections.count(std::string("-") + file) != 0) fs::remove(folder.path() / file);
  }
  const auto stored = sections.find("stored");
  const std::string* patch = stored == sections.end() ? nullptr : &stored->second;
  const auto text_section = sections.find("text");
  const std::string text =
      text_section == sections.end() ? "the cat is on the hat." : text_section->second;

  if (name == "bart_zeroshot") {
    WriteModel<mb::ModelForSequenceClassification>(f, folder.path(), patch);
    DamageModel(folder.path(), sections);
    Classify(folder.path().string(), text, sections);
  } else {
    WriteModel<mb::ModelForConditionalGeneration>(f, folder.path(), patch);
    DamageModel(folder.path(), sections);
    const auto options = sections.find("options");
    Generate(folder.path().string(), text, options == sections.end() ? nullptr : &options->second);
  }
  return 0;
}
