// Conversion and generation timings of one BART-family model folder (run_generation_bench.sh makes
// a Marian-shaped one at the real size).
//
//   draventa_models_bart_bench convert DIR
//       Converts DIR into a 32-bit model file; prints the wall time and the peak resident memory.
//   draventa_models_bart_bench decode DIR INPUTS.json BEAMS NEW_TOKENS
//       Loads the conditional-generation record and decodes every input of INPUTS.json (a list of
//       token-id lists) with BEAMS beams and exactly NEW_TOKENS steps (no end token), through the
//       model's decoding session as the text-generation task does (the beams of a step in
//       parallel with their caches), after an untimed warm-up (the first input for 4 steps, as on
//       the torch side). Prints one JSON line: inputs, steps, seconds,
//       generated tokens per second (NEW_TOKENS per input) and milliseconds per step.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/generationutils/generationutils.h"
#include "draventa/pkg/models/bart/bart.h"
#include "mirel/nn/modelfile.h"

namespace {

namespace mb = draventa::models::bart;
namespace gu = draventa::generationutils;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

double PeakRSSMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

int Convert(const std::string& dir) {
  const auto start = Clock::now();
  common::Status s = draventa::converter::bart::Convert<float>(dir, /*overwrite=*/true);
  if (!s.ok()) return Fail(s.error().message());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"convert_seconds\": %.3f, \"peak_rss_MB\": %.1f}\n", seconds, PeakRSSMB());
  return 0;
}

int Decode(const std::string& dir, const std::string& inputs_path, int beams, int new_tokens) {
  auto loaded = mirel::nn::LoadFromFile<mb::ModelForConditionalGeneration>(dir + "/mirel_model.bin");
  if (!loaded.ok()) return Fail(loaded.error().message());
  auto model = *loaded;
  model->Bart->BindSharedEmbeddings();
  std::ifstream in(inputs_path);
  const auto inputs = nlohmann::json::parse(in).get<std::vector<std::vector<int>>>();
  const mb::Config& c = model->Bart->Config;

  long steps = 0;
  auto decode = [&](const std::vector<int>& ids, int count) -> common::Status {
    auto session = mb::DecodingSession::Start(*model, ids, nullptr, true, beams);
    if (!session.ok()) return session.error();
    gu::BeamSearchDecoder d;
    d.Config.NumBeams = beams;
    d.Config.MaxLength = count + 1;
    d.Config.MinLength = 0;
    d.Config.EosTokenID = -1;  // exactly `count` steps
    d.Config.DecoderStartTokenID = c.DecoderStartTokenID;
    d.Config.LengthPenalty = 1;
    d.SelectNext = gu::SelectNextTopK;
    d.Predict = [&](const std::vector<std::vector<int>>& seqs, const std::vector<int>& parents) {
      auto scores = session->Next(seqs, parents);
      if (scores.ok()) ++steps;
      return scores;
    };
    auto r = d.Decode({});
    if (!r.ok()) return r.error();
    return common::OkStatus();
  };
  // Not timed, as the torch side's warm-up: the first input for 4 steps.
  if (!inputs.empty()) {
    common::Status s = decode(inputs[0], 4);
    if (!s.ok()) return Fail(s.error().message());
  }
  steps = 0;
  const auto start = Clock::now();
  for (const auto& ids : inputs) {
    common::Status s = decode(ids, new_tokens);
    if (!s.ok()) return Fail(s.error().message());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double tokens = static_cast<double>(inputs.size()) * new_tokens;
  std::printf(
      "{\"engine\": \"kestrune\", \"beams\": %d, \"inputs\": %zu, \"steps\": %ld, \"seconds\": %.3f, "
      "\"tokens_per_second\": %.2f, \"ms_per_step\": %.3f}\n",
      beams, inputs.size(), steps, seconds, tokens / seconds, 1000.0 * seconds / static_cast<double>(steps));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "convert" && argc == 3) return Convert(argv[2]);
  if (mode == "decode" && argc == 6) return Decode(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  return Fail("usage: draventa_models_bart_bench convert DIR | decode DIR INPUTS.json BEAMS NEW_TOKENS");
}
