#include "embed.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/io.h"
#include "common/jsonwriter.h"
#include "common/paths.h"
#include "common/strings.h"
#include "draventa/pkg/tasks/config.h"
#include "draventa/pkg/tasks/tasks.h"
#include "draventa/pkg/tasks/textencoding/textencoding.h"
#include "mirel/ag/scheduler.h"
#include "sentences/english/english.h"
#include "sentences/text.h"

namespace kestrune_embed {
namespace {

constexpr const char* kModelName = "sentence-transformers/all-MiniLM-L6-v2";

// A line on standard error; a failure to write it cannot be reported anywhere.
void Fail(const std::string& message) { (void)common::WriteAll(STDERR_FILENO, message + "\n"); }

// The results of a window of texts in flight, written out in input order as they complete.
//
// Text i is claimed only once every text before i - window has been written, so at most `window`
// results wait in memory, whatever the length of the input. Whichever thread completes the next
// text to write becomes the writer and writes every completed result in order; the others go on
// encoding.
class OrderedResults {
 public:
  OrderedResults(std::size_t window, const Output& output)
      : window_(window), slots_(window), output_(output) {}

  // Waits until text i fits in the window.
  void Claim(std::size_t i) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return i < next_ + window_; });
  }

  // Whether a write of the document failed: the texts not yet encoded need not be.
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

  // Stores the result of text i (its JSON record, or its failure line) and writes what is due.
  void Complete(std::size_t i, bool failed, std::string text) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[i % window_];
    slot.failed = failed;
    slot.text = std::move(text);
    slot.ready = true;
    if (writing_) return;  // the writer takes it in turn
    writing_ = true;
    while (slots_[next_ % window_].ready) {
      Slot& due = slots_[next_ % window_];
      const bool due_failed = due.failed;
      std::string due_text = std::move(due.text);
      due = Slot{};
      ++next_;
      lock.unlock();
      room_.notify_all();
      Write(due_failed, due_text);
      lock.lock();
    }
    writing_ = false;
  }

  // Writes the end of the document; every text must be complete. Returns the first failure of a
  // write of the document.
  common::Status Finish() {
    std::lock_guard lock(mu_);
    if (!out_status_.ok()) return out_status_;
    pending_ += any_ ? "]\n" : "null\n";
    out_status_ = output_.Out(pending_);
    pending_.clear();
    return out_status_;
  }

 private:
  struct Slot {
    bool ready = false;
    bool failed = false;
    std::string text;
  };

  // Called by the one writer at a time, without the lock. After a failed write of the document
  // nothing more is written.
  void Write(bool failed, const std::string& text) {
    if (!out_status_.ok()) return;
    if (failed) {
      output_.Err(text);
      return;
    }
    pending_ += any_ ? ',' : '[';
    any_ = true;
    pending_ += text;
    if (pending_.size() >= kFlushBytes) {
      out_status_ = output_.Out(pending_);
      pending_.clear();
      if (!out_status_.ok()) failed_.store(true, std::memory_order_relaxed);
    }
  }

  static constexpr std::size_t kFlushBytes = 64 * 1024;

  const std::size_t window_;
  std::mutex mu_;
  std::condition_variable room_;
  // Guarded by mu_: the slots, the next text to write, and whether a thread is writing.
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  bool writing_ = false;
  // Owned by the writer: the document's text not yet handed out, whether a record was written,
  // and the outcome of the writes so far.
  std::string pending_;
  bool any_ = false;
  common::Status out_status_;
  // Set by the writer once a write failed; read by the encoding threads.
  std::atomic<bool> failed_{false};
  const Output& output_;
};

}  // namespace

bool AppendResultJSON(std::string& out, std::string_view text, const std::vector<double>& vector) {
  for (double v : vector) {
    if (!std::isfinite(v)) return false;
  }
  out += R"({"text":)";
  common::AppendJsonString(out, text);
  out += R"(,"vector":[)";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    common::AppendJsonNumber(out, vector[i]);
  }
  out += "]}";
  return true;
}

common::Status EncodeAll(const std::vector<std::string_view>& texts, const Encoder& encode,
                         const Output& output) {
  // Enough texts in flight to keep every processor busy past a slow one; each waiting result is
  // a few kilobytes.
  const std::size_t window =
      std::max<std::size_t>(64, 16 * static_cast<std::size_t>(mirel::ag::UsableProcessors()));
  OrderedResults results(window, output);
  mirel::ag::ForEachConcurrently(static_cast<int>(texts.size()), [&](int index) {
    const auto i = static_cast<std::size_t>(index);
    results.Claim(i);
    if (results.Failed()) {
      results.Complete(i, false, "");  // not written
      return;
    }
    auto encoded = encode(texts[i]);
    if (!encoded.ok()) {
      results.Complete(i, true, "Failed to encode sentence: " + encoded.error().message() + "\n");
      return;
    }
    std::string record;
    if (!AppendResultJSON(record, texts[i], *encoded)) {
      results.Complete(i, true,
                       "Failed to encode sentence: the vector holds NaN or an infinity (the "
                       "model's weights may be damaged)\n");
      return;
    }
    results.Complete(i, false, std::move(record));
  });
  return results.Finish();
}

std::optional<std::string> ResultsJSON(const std::optional<std::vector<EmbeddingResult>>& results) {
  common::JsonWriter w;
  if (!results.has_value()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const EmbeddingResult& r : *results) {
      w.BeginObject();
      w.Key("text");
      w.String(r.Text);
      w.Key("vector");
      w.BeginArray();
      for (double v : r.Vector) w.Number(v);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  auto text = w.Finish();
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> PrepareModelsDir(std::string& error) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    error = "Error getting home directory: $HOME is not defined";
    return std::nullopt;
  }
  std::string dir = common::JoinPath(common::JoinPath(home, ".kestrune"), "models");
  if (common::Status made = common::MakeFolders(dir); !made.ok()) {
    error = "Error creating models directory: " + made.error().message();
    return std::nullopt;
  }
  return dir;
}

int Run(int argc, char** argv) {
  namespace tasks = draventa::tasks;
  if (argc < 2) {
    Fail("Usage: kestrune_embed <text_to_embed>");
    return 1;
  }
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }

  auto tokenizer = sentences::english::NewSentenceTokenizer();
  if (!tokenizer.ok()) {
    Fail("Error creating tokenizer: " + tokenizer.error().message());
    return 1;
  }
  const std::vector<sentences::Sentence> sentences = tokenizer->Tokenize(text);

  std::string error;
  const std::optional<std::string> models_dir = PrepareModelsDir(error);
  if (!models_dir) {
    Fail(error);
    return 1;
  }

  tasks::Config config;
  config.ModelsDir = *models_dir;
  config.ModelName = kModelName;
  config.HubAccessToken = "";
  config.DownloadPolicy = tasks::DownloadPolicy::Missing;
  config.ConversionPolicy = tasks::ConversionPolicy::Missing;
  config.ConversionPrecision = tasks::FloatPrecision::F32;
  auto model = tasks::Load<tasks::textencoding::Interface>(config);
  if (!model.ok()) {
    Fail("Failed to load model: " + model.error().message());
    return 1;
  }

  // The converter's progress line, if any, goes out first. The converter does not check its
  // writes; a line that was lost is a write error like a lost record.
  if (common::Status flushed = common::FlushStandardOutput(); !flushed.ok()) {
    Fail("Write error: " + flushed.error().message());
    return 1;
  }

  std::vector<std::string_view> texts;
  for (const sentences::Sentence& sentence : sentences) {
    const std::string_view trimmed = sentences::TrimSpace(sentence.Text);
    if (!trimmed.empty()) texts.push_back(trimmed);
  }
  const common::context::Context ctx = common::context::Background();
  const tasks::textencoding::Interface& task = **model;
  const Encoder encode = [&](std::string_view text) -> common::Result<std::vector<double>> {
    ASSIGN_OR_RETURN(auto encoded, task.Encode(ctx, text, /*pooling_strategy=*/0));
    return encoded.Vector->Data().F64().ToVector();
  };
  common::Status written =
      EncodeAll(texts, encode,
                Output{[](std::string_view s) { return common::WriteAll(STDOUT_FILENO, s); },
                       [](std::string_view s) { (void)common::WriteAll(STDERR_FILENO, s); }});
  if (written.ok()) written = common::CloseStandardOutput();
  if (!written.ok()) {
    Fail("Write error: " + written.error().message());
    return 1;
  }
  return 0;
}

}  // namespace kestrune_embed
