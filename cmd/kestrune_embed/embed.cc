#include "embed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "common/jsonwriter.h"
#include "common/strings.h"
#include "draventa/pkg/models/models.h"
#include "draventa/pkg/tasks/config.h"
#include "draventa/pkg/tasks/tasks.h"
#include "draventa/pkg/tasks/textencoding/textencoding.h"
#include "sentences/english/english.h"
#include "sentences/text.h"

namespace kestrune_embed {
namespace {

constexpr const char* kModelName = "sentence-transformers/all-MiniLM-L6-v2";

// Writes all of `text` to `fd`; a failure is not reported.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Fail(const std::string& message) { WriteAll(STDERR_FILENO, message + "\n"); }

// "mkdir /path: permission denied".
std::string PathError(const std::string& path, int err) {
  return common::PathError("mkdir", path, err).message();
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and every missing parent; an existing folder is accepted as it is.
std::optional<std::string> MakeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError(path, ENOTDIR);
  }
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeFolders(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && IsFolder(path)) return std::nullopt;
    return PathError(path, err);
  }
  return std::nullopt;
}

}  // namespace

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
  std::string dir =
      draventa::models::JoinPath(draventa::models::JoinPath(home, ".kestrune"), "models");
  if (auto err = MakeFolders(dir)) {
    error = "Error creating models directory: " + *err;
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

  const tasks::context::Context ctx = tasks::context::Background();
  std::optional<std::vector<EmbeddingResult>> results;
  for (const sentences::Sentence& sentence : sentences) {
    const std::string_view trimmed = sentences::TrimSpace(sentence.Text);
    if (trimmed.empty()) continue;
    auto encoded = (*model)->Encode(ctx, trimmed, /*pooling_strategy=*/0);
    if (!encoded.ok()) {
      Fail("Failed to encode sentence: " + encoded.error().message());
      continue;
    }
    const auto values = encoded->Vector->Data().F64();
    if (!results) results.emplace();
    results->push_back(EmbeddingResult{std::string(trimmed), values.ToVector()});
  }

  // The converter's progress line, if any, goes out first.
  std::cout.flush();
  std::fflush(stdout);
  if (auto json = ResultsJSON(results)) WriteAll(STDOUT_FILENO, *json + "\n");
  return 0;
}

}  // namespace kestrune_embed
