#include "draventa/pkg/downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/io.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "common/tempfile.h"
#include "draventa/pkg/downloader/curl_library.h"
#include "draventa/pkg/downloader/progress.h"
#include "draventa/pkg/models/models.h"

namespace draventa::downloader {
namespace {

using common::PathError;

constexpr std::string_view kRevision = "main";
constexpr long kMaxRedirects = 10;

// Reason phrases for a status line that carries none (HTTP/2).
std::string_view StatusText(long code) {
  static const std::map<long, std::string_view> kTexts = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

using Clock = std::chrono::steady_clock;

// The body's average rate over the last `window`, from samples of the byte count taken at least
// window/32 apart.
class RateWindow {
 public:
  void Reset() { count_ = 0; }
  // True when a whole window has passed and fewer than `min_rate` bytes a second came in it.
  bool TooSlow(Clock::time_point now, std::int64_t bytes, std::chrono::milliseconds window,
               std::int64_t min_rate) {
    if (count_ == 0 || now - At(count_ - 1).time >= window / 32) {
      if (count_ == kCapacity) Pop();
      At(count_++) = Sample{now, bytes};
    }
    // Keep one sample at least a window old: the oldest that is.
    while (count_ >= 2 && now - At(1).time >= window) Pop();
    const Sample& oldest = At(0);
    const auto span = now - oldest.time;
    if (span < window) return false;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(bytes - oldest.bytes) < static_cast<double>(min_rate) * seconds;
  }

 private:
  struct Sample {
    Clock::time_point time;
    std::int64_t bytes;
  };
  static constexpr std::size_t kCapacity = 40;
  Sample& At(std::size_t i) { return ring_[(head_ + i) % kCapacity]; }
  void Pop() {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  std::array<Sample, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// "300 s", "0.25 s".
std::string Seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return common::Sprintf("%lld s", ms / 1000);
  std::string text = common::Sprintf("%lld.%03lld", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

// The state of one transfer, shared with libcurl's callbacks.
struct TransferState {
  const Settings* settings = nullptr;
  int fd = -1;
  std::string temp_path;

  AnswerHeaders head;
  std::int64_t header_bytes = 0;  // of every response of the chain
  bool final_response = false;    // a 200 header block has ended: the body is the file
  bool refused = false;         // the body of a response other than 200 was refused
  std::optional<common::Error> write_error;
  std::int64_t written = 0;
  std::optional<downloadProgress> progress;
  std::optional<std::string> expected_sha256;  // the digest to check the body against
  common::Sha256 hasher;

  // Time limits.
  Clock::time_point last_byte = Clock::now();
  RateWindow rate;
  std::string stopped;  // why a time limit stopped the transfer
};

// A non-negative decimal number, or -1.
std::int64_t ParseLength(std::string_view text) {
  const std::string value = Trim(text);
  if (value.empty() || value.size() > 18 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::strtoll(value.c_str(), nullptr, 10);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferState*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  t->header_bytes += static_cast<std::int64_t>(n);
  // At the end of a header block: a 200 is always the last response of the chain.
  if (t->head.Read(std::string_view(data, n)) && t->head.code == 200 && !t->final_response) {
    t->final_response = true;
    // The hub's declaration for the linked file wins over the ETag of whatever serves it.
    t->expected_sha256 = t->head.linked_sha256 ? t->head.linked_sha256 : t->head.etag_sha256;
    t->rate.Reset();
    t->progress.emplace(t->head.content_length, *t->settings->logger,
                        t->settings->progress_interval);
    if (common::Status started = t->progress->Start(); !started.ok()) {
      t->write_error = std::move(started).error();
      return 0;  // makes the transfer fail
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferState*>(user);
  const size_t n = size * count;
  t->last_byte = Clock::now();
  if (!t->final_response) {
    // Not a 200 answer: its body is not read.
    t->refused = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_error = PathError("write", t->temp_path, errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (t->expected_sha256) t->hasher.Update(data, n);
  t->written += static_cast<std::int64_t>(n);
  t->progress->Write(n);
  return n;
}

// Called often while data moves and about once a second while nothing does; a non-zero answer
// stops the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TransferState*>(user);
  const Settings& s = *t->settings;
  const Clock::time_point now = Clock::now();
  if (now - t->last_byte >= s.stall_timeout) {
    t->stopped = "no data received for " + Seconds(s.stall_timeout);
    return 1;
  }
  // The headers count as well, from the start: a server that trickles header lines would
  // otherwise hold the transfer for as long as it likes. The body starts a fresh window.
  if (s.min_rate > 0 &&
      t->rate.TooSlow(now, t->header_bytes + t->written, s.rate_window, s.min_rate)) {
    t->stopped = "average rate below " + humanizeBytesSize(s.min_rate) + "/s for " +
                 Seconds(s.rate_window);
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

class Job {
 public:
  Job(std::string model_path, std::string model_name, bool overwrite, std::string token,
      const Settings& settings)
      : model_path_(std::move(model_path)),
        model_name_(std::move(model_name)),
        overwrite_(overwrite),
        token_(std::move(token)),
        settings_(settings) {}

  common::Status Fetch(const std::string& name) const;

 private:
  common::Status Transfer(const std::string& url, const std::string& path, int fd,
                          const std::string& temp_path) const;

  std::string model_path_;
  std::string model_name_;
  bool overwrite_;
  std::string token_;
  const Settings& settings_;
};

common::Status Job::Fetch(const std::string& name) const {
  const std::string path = common::JoinPath(model_path_, name);
  const common::jsonlog::Logger& log = *settings_.logger;
  if (!overwrite_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      log.Debug().Str("file", path).Msg("model file already exists, skipping download");
      return common::OkStatus();
    }
  }
  const std::string url = bucketURL(settings_.endpoint, model_name_, kRevision, name);
  log.Debug().Str("url", url).Str("destination", path).Msg("downloading");

  const std::string create_context = "error creating file " + common::Quote(path);
  // The file is written under a temporary name and renamed at the end; a rename cannot put a
  // file in place of a folder, so a folder in the way is refused before any transfer.
  if (common::IsFolder(path)) {
    return common::Error::Wrap(create_context, PathError("open", path, EISDIR));
  }
  auto temp = common::TempFile::Create(model_path_, "." + name + ".", ".download");
  if (!temp.ok()) return common::Error::Wrap(create_context, temp.error());

  common::Status status = Transfer(url, path, temp->fd(), temp->path());
  // Flush to disk before the rename, so that the name never points at a partial file.
  if (status.ok()) {
    if (common::Status synced = temp->Sync(); !synced.ok()) {
      status = common::Error::Wrap("error closing file " + common::Quote(path), synced.error());
    }
  }
  if (status.ok()) {
    if (common::Status done = temp->Commit(path); !done.ok()) {
      status = common::Error::Wrap(
          "error renaming " + common::Quote(temp->path()) + " to " + common::Quote(path),
          done.error());
    }
  }
  // A temporary file that was not renamed goes with `temp`.
  return status;
}

common::Status Job::Transfer(const std::string& url, const std::string& path, int fd,
                             const std::string& temp_path) const {
  const std::string quoted_url = common::Quote(url);
  const std::string get_context = "error getting " + quoted_url;
  const std::string copy_context = "error downloading " + quoted_url + " to " + common::Quote(path);
  const common::Result<const CurlLibrary*> loaded = LoadCurl();
  if (!loaded.ok()) return common::Error::Wrap(get_context, loaded.error());
  const CurlLibrary& lib = **loaded;

  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  if (!curl)
    return common::Error::Wrap(get_context, common::Error("cannot create a libcurl handle"));
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&lib});
  if (!token_.empty()) {
    std::string auth = "Authorization: Bearer " + token_;
    headers.reset(lib.slist_append(nullptr, auth.c_str()));
    if (!headers) return common::Error::Wrap(get_context, common::Error("out of memory"));
  }

  TransferState t;
  t.settings = &settings_;
  t.fd = fd;
  t.temp_path = temp_path;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the hub's answer: keep it away from the header callback.
  lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // The stall and rate limits (OnProgress); connecting counts as time without data.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(c, CURLOPT_USERAGENT, "kestrune/1.0");
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = lib.easy_perform(c);
  // The last progress record, then the response goes with the handle.
  if (t.progress) t.progress->Stop();
  curl.reset();

  auto curl_error = [&] {
    std::string message = error_buffer[0] != '\0' ? error_buffer : lib.easy_strerror(rc);
    return common::Error(message);
  };
  if (t.refused || (rc == CURLE_OK && !t.final_response)) {
    return common::Error(quoted_url + " responded with " + t.head.status);
  }
  if (t.write_error) return common::Error::Wrap(copy_context, *t.write_error);
  const std::string& context = t.final_response ? copy_context : get_context;
  if (!t.stopped.empty()) return common::Error::Wrap(context, common::Error(t.stopped));
  if (rc != CURLE_OK) return common::Error::Wrap(context, curl_error());
  // Keep nothing that differs from what the hub declares: the body's length, the linked file's
  // size and its SHA-256.
  for (const std::int64_t declared : {t.head.content_length, t.head.linked_size}) {
    if (declared >= 0 && t.written != declared) {
      return common::Error::Wrap(
          copy_context, common::Error(common::Sprintf("body ended after %lld of %lld bytes",
                                                      static_cast<long long>(t.written),
                                                      static_cast<long long>(declared))));
    }
  }
  if (t.expected_sha256) {
    const std::string got = common::Sha256::Hex(t.hasher.Finish());
    if (got != *t.expected_sha256) {
      return common::Error::Wrap(copy_context,
                                 common::Error("content has SHA-256 " + got + ", the hub declared " +
                                               *t.expected_sha256));
    }
  }
  return common::OkStatus();
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  // ".<file>.<hex>.download" of a download, ".<file>.tmp-<id>" of the model file being written.
  if (name.size() < 2 || name[0] != '.') return false;
  if (name.ends_with(".download")) return true;
  const std::size_t tmp = name.rfind(".tmp-");
  return tmp != std::string_view::npos && tmp > 1 && tmp + 5 < name.size() &&
         name.find_first_not_of("0123456789abcdefABCDEF-", tmp + 5) == std::string_view::npos;
}

bool AnswerHeaders::Read(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new response begins.
    std::string rest = Trim(line.substr(std::min(line.find(' '), line.size())));
    code = std::strtol(rest.c_str(), nullptr, 10);
    std::string reason = Trim(rest.substr(std::min(rest.find(' '), rest.size())));
    status = std::to_string(code);
    std::string_view text = reason.empty() ? StatusText(code) : std::string_view(reason);
    if (!text.empty()) {
      status += ' ';
      status.append(text);
    }
    content_length = -1;
    etag_sha256.reset();
    return false;
  }
  if (Trim(line).empty()) return true;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = Trim(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view value = line.substr(colon + 1);
    if (name == "content-length") {
      content_length = ParseLength(value);
    } else if (name == "x-linked-size") {
      if (const std::int64_t size = ParseLength(value); size >= 0) linked_size = size;
    } else if (name == "etag") {
      etag_sha256 = DeclaredSha256(value);
    } else if (name == "x-linked-etag") {
      if (auto sha = DeclaredSha256(value)) linked_sha256 = std::move(sha);
    }
  }
  return false;
}

std::optional<std::string> DeclaredSha256(std::string_view etag) {
  std::string value = Trim(etag);
  std::string_view v = value;
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() != 64 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::vector<std::string>* FilesForModelType(std::string_view model_type) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kFiles = {
      {"bert", {"pytorch_model.bin", "vocab.txt", "tokenizer_config.json"}},
      {"electra", {"pytorch_model.bin", "vocab.txt", "tokenizer_config.json"}},
      {"bart", {"pytorch_model.bin", "vocab.json", "merges.txt"}},
      {"pegasus", {"pytorch_model.bin", "spiece.model"}},
      {"marian", {"pytorch_model.bin", "vocab.json", "source.spm", "target.spm"}},
  };
  auto it = kFiles.find(model_type);
  return it == kFiles.end() ? nullptr : &it->second;
}

std::string bucketURL(std::string_view endpoint, std::string_view model_name,
                      std::string_view revision, std::string_view file_name) {
  std::string url(endpoint);
  url += '/';
  url.append(model_name);
  url += "/resolve/";
  url.append(revision);
  url += '/';
  url.append(file_name);
  return url;
}

namespace {

common::Status EnsureModelFolder(const std::string& model_path) {
  if (common::IsFolder(model_path)) return common::OkStatus();
  common::Status made = common::MakeFolders(model_path);
  if (!made.ok()) {
    return common::Error::Wrap("error creating model path " + common::Quote(model_path),
                               made.error());
  }
  return common::OkStatus();
}

}  // namespace

common::Result<std::optional<common::FileLock>> LockModelFolder(const std::string& models_dir,
                                                                const std::string& model_name) {
  const std::string model_path = common::JoinPath(models_dir, model_name);
  RETURN_IF_ERROR(EnsureModelFolder(model_path));
  const std::string lock_path = common::JoinPath(model_path, std::string(kLockFileName));
  if (::access(model_path.c_str(), W_OK) != 0 && ::access(lock_path.c_str(), F_OK) != 0) {
    return std::optional<common::FileLock>();
  }
  const std::string waiting = "Waiting for another run to finish with the model folder " +
                              common::Quote(model_path) + "...\n";
  common::Result<common::FileLock> lock =
      common::FileLock::Acquire(lock_path, [&] { (void)common::WriteAll(STDERR_FILENO, waiting); });
  if (!lock.ok()) {
    return common::Error::Wrap("error locking model folder " + common::Quote(model_path),
                               lock.error());
  }
  return std::optional<common::FileLock>(std::move(lock).value());
}

common::Status Download(const std::string& models_dir, const std::string& model_name,
                        bool overwrite, const std::string& access_token, const Settings& settings) {
  const std::string model_path = common::JoinPath(models_dir, model_name);
  RETURN_IF_ERROR(EnsureModelFolder(model_path));
  // The temporary files of earlier runs that were killed; those of a run still going stay.
  for (const std::string& name : common::RemoveStaleTempFiles(model_path, IsTemporaryName)) {
    settings.logger->Debug()
        .Str("file", common::JoinPath(model_path, name))
        .Msg("removed a temporary file left by an interrupted run");
  }
  Job job(model_path, model_name, overwrite, access_token, settings);
  RETURN_IF_ERROR(job.Fetch("config.json"));
  auto read = models::ReadCommonModelConfig(model_path, "");
  if (!read.ok()) {
    return models::ModelFileError(common::JoinPath(model_path, "config.json"), read.error());
  }
  const models::CommonModelConfig config = std::move(read).value();
  const std::vector<std::string>* files = FilesForModelType(config.ModelType);
  if (files == nullptr) {
    return common::Error("unsupported model type for download: " + common::Quote(config.ModelType));
  }
  for (const std::string& name : *files) RETURN_IF_ERROR(job.Fetch(name));
  return common::OkStatus();
}

}  // namespace draventa::downloader
