// Throughput of the three BERT task heads (word pieces and the task's own steps included) on the
// folders made by tools/bench_heads_model.py, named by KESTRUNE_BENCH_HEADS (they convert on
// first use):
//   - token classification: 200 ordinary English sentences (../textencoding/bert/sentences.inc);
//   - question answering: 8 questions of about 10 pieces, each with a passage of about 150 pieces;
//   - masked words: the 200 sentences with one word replaced by "[MASK]", K 10 over the
//     30,522-word output.
// With KESTRUNE_BENCH_DUMP set, the pieces and results are first written to that file as JSON
// for the comparison with PyTorch (tools/bench_heads_model.py torch). run_heads_bench.sh runs
// both at one processor and at all processors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/jsonwriter.h"
#include "draventa/pkg/converter/converter.h"
#include "draventa/pkg/tasks/internal/bert/framing.h"
#include "draventa/pkg/tasks/internal/text.h"
#include "draventa/pkg/tasks/languagemodeling/bert/bert.h"
#include "draventa/pkg/tasks/questionanswering/bert/bert.h"
#include "draventa/pkg/tasks/tokenclassification/bert/bert.h"

namespace {

namespace tasks = draventa::tasks;

// Filled with the string literals of the included list; token classification runs over every
// element, while Passages and MaskedSentences build their texts from it.
const char* const kSentences[] = {
#include "../textencoding/bert/sentences.inc"
};

// Passages makes exactly one passage per entry here, so question i is always paired with passage i
// in Dump and BM_QuestionAnswering.
const char* const kQuestions[] = {
    "What did the committee decide about the budget for next year?",
    "Where did the children play until the sun went down?",
    "Who signed the contract with the city in January?",
    "How long did the storm last over the valley last week?",
    "Why would anyone doubt the results of the new study?",
    "When does the train to Zurich leave the main station?",
    "Which museum opened a new wing for modern art recently?",
    "What happened to the river after it rained all day?",
};

// Converts the folder ROOT/HEAD before handing it to a task loader, with false as the second
// argument; any failure ends the whole process with status 1, since there is no benchmark state
// here to report it to.
std::string Folder(const char* head) {
  const char* root = std::getenv("KESTRUNE_BENCH_HEADS");
  if (root == nullptr) {
    std::cerr << "set KESTRUNE_BENCH_HEADS to the folder made by tools/bench_heads_model.py\n";
    std::exit(1);
  }
  std::string folder = std::string(root) + "/" + head;
  common::Status converted = draventa::converter::Convert<float>(
      folder, false, draventa::converter::mapping::PrintProgress);
  if (!converted.ok()) {
    std::cerr << converted.error().message() << "\n";
    std::exit(1);
  }
  return folder;
}

// Unwraps a Result by moving its value out, or prints its error and exits; the task getters and
// Dump use it so that later code can assume success.
template <class T>
T Must(common::Result<T> r) {
  if (!r.ok()) {
    std::cerr << r.error().message() << "\n";
    std::exit(1);
  }
  return std::move(r).value();
}

// The function-local static loads the head once, on first call, and Dump and the benchmark then
// share that instance; BM_TokenClassification calls it before its timed loop, so loading and
// converting are never timed.
const tasks::tokenclassification::bert::TokenClassification& TokenTask() {
  static auto task =
      Must(tasks::tokenclassification::bert::LoadTokenClassification(Folder("token_classification")));
  return *task;
}
const tasks::questionanswering::bert::QuestionAnswering& AnswerTask() {
  static auto task =
      Must(tasks::questionanswering::bert::LoadQuestionAnswering(Folder("question_answering")));
  return *task;
}
const tasks::languagemodeling::bert::LanguageModel& MaskTask() {
  static auto task =
      Must(tasks::languagemodeling::bert::LoadMaskedLanguageModel(Folder("masked_lm")));
  return *task;
}

// Passages of about 150 word pieces: consecutive sentences, one passage per question.
std::vector<std::string> Passages() {
  // Passages are built from the answering head's tokenizer, so their piece counts match what
  // ExtractAnswer will see.
  const auto& tokenizer = AnswerTask().Tokenizer;
  std::vector<std::string> out;
  // One cursor is shared by all questions, so passages take consecutive sentences and wrap around
  // the list with the modulo.
  std::size_t next = 0;
  for (std::size_t q = 0; q < std::size(kQuestions); ++q) {
    std::string passage;
    std::size_t pieces = 0;
    // Sentences are added until the passage reaches 150 pieces. For example, a passage at 140
    // pieces with a 15-piece sentence next grows to 155 and stops.
    while (pieces < 150) {
      const std::string s = kSentences[next++ % std::size(kSentences)];
      const std::size_t n = tokenizer.Tokenize(s).size();
      // A sentence that would go past 160 ends the passage early unless the passage is still
      // empty. For example, at 140 pieces with a 25-piece sentence next, the total would be 165,
      // so the passage stays at 140. That sentence was already consumed by next++, so the
      // following passage does not use it either.
      if (pieces + n > 160 && pieces > 0) break;
      passage += (passage.empty() ? "" : " ") + s;
      pieces += n;
    }
    out.push_back(std::move(passage));
  }
  return out;
}

// Each sentence with its third word (or its last, for short ones) replaced by "[MASK]".
std::vector<std::string> MaskedSentences() {
  std::vector<std::string> out;
  for (const char* s : kSentences) {
    std::string text = s;
    std::size_t begin = 0;
    // This loop skips past up to two blanks, so begin lands on the third word. With fewer blanks
    // it stops on the last word reached: "Hi there" masks "there", and a one-word sentence masks
    // its first word.
    for (int w = 0; w < 2; ++w) {
      const std::size_t blank = text.find(' ', begin);
      if (blank == std::string::npos) break;
      begin = blank + 1;
    }
    std::size_t end = begin;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    // When the word starts with a non-letter, exactly one character is replaced, so every sentence
    // loses at least one character to the mask.
    if (end == begin) end = begin + 1;
    out.push_back(text.substr(0, begin) + "[MASK]" + text.substr(end));
  }
  return out;
}

// Builds the same [CLS] A [SEP] (B [SEP]) piece layout that the tasks frame internally, so the
// dump's rows line up with the model's input positions.
std::vector<std::string> Framed(const std::vector<draventa::tokenizers::StringOffsetsPair>& a,
                                const std::vector<draventa::tokenizers::StringOffsetsPair>* b) {
  std::vector<std::string> out = {"[CLS]"};
  for (const auto& p : a) out.push_back(p.String);
  out.push_back("[SEP]");
  if (b != nullptr) {
    for (const auto& p : *b) out.push_back(p.String);
    out.push_back("[SEP]");
  }
  return out;
}

void Strings(common::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void Numbers(common::JsonWriter& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double x : v) w.Number(x);
  w.EndArray();
}

// Written before any benchmark runs. The dump records, for each head, the framed pieces, the rows
// of interest and the scores the task returned, so the other side can compute scores on the same
// inputs.
void Dump(const char* path) {
  const auto ctx = common::context::Background();
  common::JsonWriter w;
  w.BeginObject();
  w.Key("token_classification");
  w.BeginArray();
  for (const char* s : kSentences) {
    const auto& task = TokenTask();
    // Pieces are taken from the lower-cased text, while Classify below receives the sentence as
    // given.
    const auto pieces = task.Tokenizer.Tokenize(draventa::tasks::internal::ToLower(s));
    const auto framed = Framed(pieces, nullptr);
    auto r = Must(task.Classify(ctx, s, {}));
    w.BeginObject();
    w.Key("pieces");
    Strings(w, framed);
    w.Key("rows");
    w.BeginArray();
    // Records the indices of the non-special pieces, that is, every row except [CLS] and [SEP].
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (!tasks::tokenclassification::bert::isSpecialToken(framed[i])) w.Number(double(i));
    }
    w.EndArray();
    std::vector<double> scores;
    for (const auto& t : r.Tokens) scores.push_back(t.Score);
    w.Key("scores");
    Numbers(w, scores);
    w.EndObject();
  }
  w.EndArray();
  w.Key("question_answering");
  w.BeginArray();
  const std::vector<std::string> passages = Passages();
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const auto& task = AnswerTask();
    const auto q = task.Tokenizer.Tokenize(kQuestions[i]);
    const auto p = task.Tokenizer.Tokenize(passages[i]);
    tasks::questionanswering::Options o;
    auto r = Must(task.ExtractAnswer(ctx, kQuestions[i], passages[i], o));
    w.BeginObject();
    w.Key("pieces");
    Strings(w, Framed(q, &p));
    w.Key("first");
    // This is the row of the first passage piece, after [CLS], the question's pieces and [SEP]. A
    // 10-piece question puts the passage at row 12.
    w.Number(double(q.size() + 2));
    w.Key("count");
    w.Number(double(p.size()));
    std::vector<double> scores;
    for (const auto& a : r.Answers) scores.push_back(a.Score);
    w.Key("scores");
    Numbers(w, scores);
    w.EndObject();
  }
  w.EndArray();
  w.Key("masked_lm");
  w.BeginArray();
  for (const std::string& s : MaskedSentences()) {
    const auto& task = MaskTask();
    const auto pieces = draventa::tasks::internal::bert::TokenizeKeepingMasks(task.Tokenizer, s, true);
    const auto framed = Framed(pieces, nullptr);
    auto r = Must(task.Predict(ctx, s, {}));
    w.BeginObject();
    w.Key("pieces");
    Strings(w, framed);
    // Only the first [MASK] row is written, and results are read from the first predicted token
    // alone.
    for (std::size_t i = 0; i < framed.size(); ++i) {
      if (framed[i] == "[MASK]") {
        w.Key("row");
        w.Number(double(i));
        break;
      }
    }
    w.Key("words");
    Strings(w, r.Tokens.at(0).Words);
    w.Key("scores");
    Numbers(w, r.Tokens.at(0).Scores);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  auto text = w.Finish();
  std::FILE* f = std::fopen(path, "w");
  std::fwrite(text->data(), 1, text->size(), f);
  std::fclose(f);
}

// Each iteration classifies the whole sentence list, so the items-per-second counter reports
// sentences per second; MinTime(3) keeps each run going for at least three seconds.
void BM_TokenClassification(benchmark::State& state) {
  const auto& task = TokenTask();
  const auto ctx = common::context::Background();
  for (auto _ : state) {
    // DoNotOptimize on the result's size keeps the Classify call from being dropped; the result is
    // read without checking it, since Must has already shown this head loads.
    for (const char* s : kSentences) benchmark::DoNotOptimize(task.Classify(ctx, s, {})->Tokens.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kSentences)));
}
BENCHMARK(BM_TokenClassification)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_QuestionAnswering(benchmark::State& state) {
  const auto& task = AnswerTask();
  // Passages are built before the timed loop, so the tokenizing done to assemble them is not
  // counted.
  const std::vector<std::string> passages = Passages();
  const auto ctx = common::context::Background();
  for (auto _ : state) {
    for (std::size_t i = 0; i < passages.size(); ++i) {
      tasks::questionanswering::Options o;
      benchmark::DoNotOptimize(task.ExtractAnswer(ctx, kQuestions[i], passages[i], o)->Answers.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(passages.size()));
}
BENCHMARK(BM_QuestionAnswering)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_MaskedWords(benchmark::State& state) {
  const auto& task = MaskTask();
  const std::vector<std::string> texts = MaskedSentences();
  const auto ctx = common::context::Background();
  for (auto _ : state) {
    for (const std::string& s : texts) benchmark::DoNotOptimize(task.Predict(ctx, s, {})->Tokens.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_MaskedWords)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The dump runs before benchmark::Initialize parses the flags, so it also triggers every head's
  // conversion and load before any timing begins.
  if (const char* dump = std::getenv("KESTRUNE_BENCH_DUMP")) Dump(dump);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
