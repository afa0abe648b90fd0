// Encoding throughput of the text-encoding task (word pieces included) on a model folder given by
// KESTRUNE_BENCH_MODEL (a converted folder, or one that converts on first use): 200 distinct
// ordinary English sentences (sentences.inc), one after another, pooling strategy 0.
//
// With KESTRUNE_BENCH_DUMP set, the word pieces and vectors of every sentence are first written to
// that file as JSON, for the comparison with PyTorch and ONNX Runtime (tools/bench_embed_model.py),
// with those of the sentence in KESTRUNE_BENCH_SINGLE too when it is set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/jsonwriter.h"
#include "draventa/pkg/converter/converter.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/textencoding/bert/bert.h"

namespace {

namespace te = draventa::tasks::textencoding;

const char* const kSentences[] = {
#include "sentences.inc"
};
// Each round encodes the list this many times.
constexpr int kCopies = 1;

std::vector<std::string> Sentences() {
  std::vector<std::string> out;
  for (int c = 0; c < kCopies; ++c) {
    for (const char* s : kSentences) out.emplace_back(s);
  }
  return out;
}

std::unique_ptr<te::bert::TextEncoding>& Task() {
  static std::unique_ptr<te::bert::TextEncoding> task = [] {
    const char* folder = std::getenv("KESTRUNE_BENCH_MODEL");
    if (folder == nullptr) {
      std::cerr << "set KESTRUNE_BENCH_MODEL to a model folder\n";
      std::exit(1);
    }
    common::Status converted = draventa::converter::Convert<float>(
        folder, false, draventa::converter::mapping::PrintProgress);
    if (!converted.ok()) {
      std::cerr << converted.error().message() << "\n";
      std::exit(1);
    }
    auto loaded = te::bert::LoadTextEncoding(folder);
    if (!loaded.ok()) {
      std::cerr << loaded.error().message() << "\n";
      std::exit(1);
    }
    return std::move(loaded).value();
  }();
  return task;
}

void Dump(const char* path) {
  const auto& task = Task();
  common::JsonWriter w;
  w.BeginObject();
  w.Key("pieces");
  w.BeginArray();
  for (const char* s : kSentences) {
    w.BeginArray();
    for (const auto& p : draventa::tasks::internal::bert::FrameText(task->Tokenizer, s, true))
      w.String(p);
    w.EndArray();
  }
  w.EndArray();
  w.Key("vectors");
  w.BeginArray();
  for (const char* s : kSentences) {
    auto r = task->Encode(common::context::Background(), s, 0);
    w.BeginArray();
    for (double v : r->Vector->Data().F64()) w.Number(v);
    w.EndArray();
  }
  w.EndArray();
  // The long sentence of the latency comparison, when given.
  if (const char* single = std::getenv("KESTRUNE_BENCH_SINGLE")) {
    w.Key("single_pieces");
    w.BeginArray();
    for (const auto& p : draventa::tasks::internal::bert::FrameText(task->Tokenizer, single, true))
      w.String(p);
    w.EndArray();
    w.Key("single_vector");
    w.BeginArray();
    auto r = task->Encode(common::context::Background(), single, 0);
    for (double v : r->Vector->Data().F64()) w.Number(v);
    w.EndArray();
  }
  w.EndObject();
  auto text = w.Finish();
  std::FILE* f = std::fopen(path, "w");
  std::fwrite(text->data(), 1, text->size(), f);
  std::fclose(f);
}

void BM_EncodeSentences(benchmark::State& state) {
  const auto& task = Task();
  const std::vector<std::string> sentences = Sentences();
  const auto ctx = common::context::Background();
  for (auto _ : state) {
    for (const std::string& s : sentences) {
      auto r = task->Encode(ctx, s, 0);
      benchmark::DoNotOptimize(r->Vector->Data().Len());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sentences.size()));
}
BENCHMARK(BM_EncodeSentences)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The latency of the one sentence in KESTRUNE_BENCH_SINGLE (skipped when it is not set): the
// sentence's nodes and shared-out products on all usable processors.
void BM_EncodeSingle(benchmark::State& state) {
  const char* single = std::getenv("KESTRUNE_BENCH_SINGLE");
  if (single == nullptr) {
    state.SkipWithError("KESTRUNE_BENCH_SINGLE is not set");
    return;
  }
  const auto& task = Task();
  const auto ctx = common::context::Background();
  for (auto _ : state) {
    auto r = task->Encode(ctx, single, 0);
    benchmark::DoNotOptimize(r->Vector->Data().Len());
  }
}
BENCHMARK(BM_EncodeSingle)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("KESTRUNE_BENCH_DUMP")) Dump(dump);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
