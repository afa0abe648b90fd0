// Timings of the text-generation and zero-shot tasks on real-size model folders
// (run_bart_tasks_bench.sh makes them with tools/bench_bart_tasks.py).
//
//   draventa_tasks_bart_bench convert DIR
//       Converts DIR into a 32-bit model file.
//   draventa_tasks_bart_bench generation DIR TEXTS.json [COUNT]
//       Loads the text-generation task and generates from every text of TEXTS.json, or the first
//       COUNT (tokenizing and detokenizing included), with the folder's beam count and
//       "max_length"; the first text once more before the clock starts.
//   draventa_tasks_bart_bench zeroshot DIR REPEATS
//       Loads the zero-shot task, writes DIR/ids.json (the premise's and hypotheses' ids, for the
//       torch side), and classifies the premise against five labels REPEATS times, single and
//       joint.
// Each prints one JSON line: load seconds, peak resident memory, the model file's size, and the
// texts or labels per second.
//   draventa_tasks_bart_bench settings DIR VOCAB WIDTH LAYERS BEAMS MAX_LENGTH [NGRAM]
//       The first text-generation call under the stored generation settings given, on a model
//       file made directly from its configuration (zero weights: every token is as likely as any
//       other), as a hand-made or damaged folder holds it: DIR (made when missing) receives
//       "mirel_model.bin" of a conditional-generation model with a token table of VOCAB ids,
//       "d_model" WIDTH, LAYERS encoder and decoder layers, "num_beams" BEAMS, "max_length"
//       MAX_LENGTH (and position tables of as many positions) and "no_repeat_ngram_size" NGRAM, and
//       the byte-pair tokenizer files of the tests' BART fixture. The end id is the last of the
//       table, so that decoding runs to "max_length". Prints whether the task loaded (else the load
//       error), the call's outcome and seconds, and the peak resident memory. Run it under a memory
//       cap (run_settings_bench.sh does).
//
// Like the program kestrune_embed, the benchmark caps glibc's allocator at four arenas (with one
// arena per thread, each keeps the pages of the largest graph its thread built), unless the
// environment sets MALLOC_ARENA_MAX, which then holds.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/strings.h"
#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/models/bart/bart.h"
#include "draventa/pkg/tasks/textgeneration/bart/bart.h"
#include "draventa/pkg/tasks/zeroshotclassifier/bart/bart.h"
#include "mirel/ag/scheduler.h"
#include "mirel/nn/modelfile.h"

namespace {

namespace tg = draventa::tasks::textgeneration;
namespace zs = draventa::tasks::zeroshotclassifier;
namespace ctx = common::context;
using Clock = std::chrono::steady_clock;

const char* kPremise =
    "The central bank raised interest rates again on Thursday, saying that prices for food, fuel "
    "and housing kept rising faster than expected this spring. Officials expect one more rise before the summer holidays begin.";
const std::vector<std::string> kLabels = {"economy", "sports", "politics", "weather", "science"};
const char* kTemplate = "This example is {}.";

constexpr int kArenaMax = 4;

// The arena cap in force: MALLOC_ARENA_MAX when set (0: glibc's own), else kArenaMax.
int ArenaMax() {
  const char* env = std::getenv("MALLOC_ARENA_MAX");
  return env == nullptr ? kArenaMax : std::atoi(env);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

double PeakRSSMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double ModelMB(const std::string& dir) {
  return static_cast<double>(std::filesystem::file_size(dir + "/mirel_model.bin")) / (1024.0 * 1024.0);
}

int Convert(const std::string& dir) {
  const auto start = Clock::now();
  common::Status s = draventa::converter::bart::Convert<float>(dir, /*overwrite=*/true);
  if (!s.ok()) return Fail(s.error().message());
  std::printf("{\"convert_seconds\": %.3f, \"peak_rss_MB\": %.1f}\n", Seconds(start), PeakRSSMB());
  return 0;
}

int Generation(const std::string& dir, const std::string& texts_path, std::size_t count) {
  const auto load_start = Clock::now();
  auto task = tg::bart::LoadTextGeneration(dir);
  if (!task.ok()) return Fail(task.error().message());
  const double load_seconds = Seconds(load_start);
  const double load_rss = PeakRSSMB();
  std::ifstream in(texts_path);
  auto texts = nlohmann::json::parse(in).get<std::vector<std::string>>();
  if (count > 0 && count < texts.size()) texts.resize(count);
  if (texts.empty()) return Fail("no texts");
  if (auto r = (*task)->Generate(ctx::Background(), texts[0], nullptr); !r.ok()) {
    return Fail(r.error().message());
  }
  const auto start = Clock::now();
  for (const std::string& t : texts) {
    auto r = (*task)->Generate(ctx::Background(), t, nullptr);
    if (!r.ok()) return Fail(r.error().message());
  }
  const double seconds = Seconds(start);
  std::printf(
      "{\"engine\": \"kestrune\", \"task\": \"generation\", \"beams\": %d, \"processors\": %d, "
      "\"texts\": %zu, \"seconds\": %.3f, \"texts_per_second\": %.3f, \"load_seconds\": %.3f, "
      "\"load_peak_rss_MB\": %.1f, \"peak_rss_MB\": %.1f, \"model_file_MB\": %.1f, "
      "\"arena_max\": %d}\n",
      (*task)->Model->Bart->Config.NumBeams, mirel::ag::UsableProcessors(), texts.size(), seconds,
      static_cast<double>(texts.size()) / seconds, load_seconds, load_rss, PeakRSSMB(), ModelMB(dir),
      ArenaMax());
  return 0;
}

std::vector<int> Framed(const zs::bart::ZeroShotClassifier& task, const std::string& text, int first) {
  std::vector<int> ids = {first};
  auto enc = task.Tokenizer.Encode(text);
  if (enc.ok()) {
    for (auto id : enc->IDs) ids.push_back(static_cast<int>(id));
  }
  ids.push_back(2);
  return ids;
}

int ZeroShot(const std::string& dir, int repeats) {
  const auto load_start = Clock::now();
  auto task = zs::bart::LoadZeroShotClassifier(dir);
  if (!task.ok()) return Fail(task.error().message());
  const double load_seconds = Seconds(load_start);
  const double load_rss = PeakRSSMB();

  nlohmann::json ids;
  ids["premise"] = Framed(**task, kPremise, 0);
  for (const std::string& l : kLabels) {
    ids["hypotheses"].push_back(Framed(**task, zs::bart::Hypothesis(kTemplate, l), 2));
  }
  std::ofstream(dir + "/ids.json", std::ios::trunc) << ids.dump();

  double rates[2] = {0, 0};
  for (int multi = 0; multi < 2; ++multi) {
    const zs::Parameters p{kLabels, kTemplate, multi == 1};
    if (auto r = (*task)->Classify(ctx::Background(), kPremise, p); !r.ok()) {
      return Fail(r.error().message());
    }
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) {
      auto r = (*task)->Classify(ctx::Background(), kPremise, p);
      if (!r.ok()) return Fail(r.error().message());
    }
    rates[multi] = static_cast<double>(repeats * kLabels.size()) / Seconds(start);
  }
  std::printf(
      "{\"engine\": \"kestrune\", \"task\": \"zeroshot\", \"processors\": %d, \"premise_ids\": %zu, "
      "\"labels_per_second_joint\": %.3f, \"labels_per_second_single\": %.3f, "
      "\"load_seconds\": %.3f, \"load_peak_rss_MB\": %.1f, \"peak_rss_MB\": %.1f, "
      "\"model_file_MB\": %.1f, \"arena_max\": %d}\n",
      mirel::ag::UsableProcessors(), ids["premise"].size(), rates[0], rates[1], load_seconds,
      load_rss, PeakRSSMB(), ModelMB(dir), ArenaMax());
  return 0;
}

// The text quoted for JSON (the messages hold no control characters).
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int Settings(const std::filesystem::path& dir, int vocab, int width, int layers, int beams,
             int max_length, int ngram) {
  namespace mb = draventa::models::bart;
  mb::Config c;
  c.ModelType = "bart";
  c.Architecture = std::vector<std::string>{"BartForConditionalGeneration"};
  c.VocabSize = vocab;
  c.DModel = width;
  c.EncoderLayers = c.DecoderLayers = layers;
  c.EncoderAttentionHeads = c.DecoderAttentionHeads = 1;
  c.EncoderFFNDim = c.DecoderFFNDim = width;
  c.MaxPositionEmbeddings = c.MaxLength = max_length;
  c.NumBeams = beams;
  c.NoRepeatNGramSize = ngram;
  c.LengthPenalty = 1;
  c.ActivationFunction = "gelu";
  c.PadTokenID = 1;
  c.EosTokenID = vocab - 1;
  c.DecoderStartTokenID = 2;
  c.NormalizeEmbedding = true;
  c.Draventa.PositionalEncoderOffset = 2;
  std::filesystem::create_directories(dir);
  const auto fixture =
      std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/bart_tasks/bart_generation";
  for (const char* file : {"vocab.json", "merges.txt"}) {
    std::filesystem::copy_file(fixture / file, dir / file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  auto model = mb::NewModelForConditionalGeneration<float>(mb::New<float>(c));
  if (auto s = mirel::nn::DumpToFile(*model, (dir / mirel::nn::kModelFileName).string()); !s.ok()) {
    return Fail(s.error().message());
  }
  model.reset();

  auto task = tg::bart::LoadTextGeneration(dir.string());
  if (!task.ok()) {
    std::printf("{\"loaded\": false, \"error\": %s, \"peak_rss_MB\": %.1f}\n",
                Quoted(task.error().message()).c_str(), PeakRSSMB());
    return 0;
  }
  const auto start = Clock::now();
  auto r = (*task)->Generate(ctx::Background(), "a cat is on the hat.", nullptr);
  std::printf("{\"loaded\": true, \"call\": %s, \"seconds\": %.3f, \"peak_rss_MB\": %.1f}\n",
              r.ok() ? Quoted(common::Sprintf("%zu texts", r->Texts.size())).c_str()
                     : Quoted(r.error().message()).c_str(),
              Seconds(start), PeakRSSMB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenaMax);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "convert" && argc == 3) return Convert(argv[2]);
  if (mode == "generation" && (argc == 4 || argc == 5)) {
    return Generation(argv[2], argv[3], argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0);
  }
  if (mode == "zeroshot" && argc == 4) return ZeroShot(argv[2], std::atoi(argv[3]));
  if (mode == "settings" && (argc == 8 || argc == 9)) {
    return Settings(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]), std::atoi(argv[7]), argc == 9 ? std::atoi(argv[8]) : 0);
  }
  return Fail(
      "usage: draventa_tasks_bart_bench convert DIR | generation DIR TEXTS.json [COUNT] | "
      "zeroshot DIR REPEATS | settings DIR VOCAB WIDTH LAYERS BEAMS MAX_LENGTH [NGRAM]");
}
