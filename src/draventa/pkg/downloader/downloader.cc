#include "draventa/pkg/downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "common/strings.h"
#include "draventa/pkg/downloader/curl_library.h"
#include "draventa/pkg/downloader/progress.h"
#include "draventa/pkg/models/models.h"

namespace draventa::downloader {
namespace {

using common::PathError;

constexpr std::string_view kRevision = "main";
constexpr long kMaxRedirects = 10;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and every missing parent (permission bits 0755 before the file-creation mask).
common::Status MakeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MakeFolders(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (err == EEXIST && IsFolder(path)) return common::OkStatus();
    return PathError("mkdir", path, err);
  }
  return common::OkStatus();
}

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

// The state of one transfer, shared with libcurl's callbacks.
struct TransferState {
  const Settings* settings = nullptr;
  int fd = -1;
  std::string temp_path;

  // The header block being read (each response of a redirect chain has one).
  long code = 0;
  std::string status;  // "404 Not Found"
  std::int64_t content_length = -1;

  bool final_response = false;  // a 200 header block has ended: the body is the file
  bool refused = false;         // the body of a response other than 200 was refused
  std::optional<common::Error> write_error;
  std::int64_t written = 0;
  std::optional<downloadProgress> progress;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new response begins.
    std::string rest = Trim(line.substr(std::min(line.find(' '), line.size())));
    t->code = std::strtol(rest.c_str(), nullptr, 10);
    std::string reason = Trim(rest.substr(std::min(rest.find(' '), rest.size())));
    t->status = std::to_string(t->code);
    std::string_view text = reason.empty() ? StatusText(t->code) : std::string_view(reason);
    if (!text.empty()) {
      t->status += ' ';
      t->status.append(text);
    }
    t->content_length = -1;
    return n;
  }
  if (Trim(line).empty()) {
    // End of a header block: a 200 is always the last response of the chain.
    if (t->code == 200 && !t->final_response) {
      t->final_response = true;
      t->progress.emplace(t->content_length, *t->settings->logger, t->settings->progress_interval);
      t->progress->Start();
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = Trim(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      std::string value = Trim(line.substr(colon + 1));
      char* end = nullptr;
      errno = 0;
      long long length = std::strtoll(value.c_str(), &end, 10);
      bool valid = !value.empty() && end != nullptr && *end == '\0' && errno == 0 && length >= 0 &&
                   value.find_first_not_of("0123456789") == std::string::npos;
      t->content_length = valid ? length : -1;
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferState*>(user);
  const size_t n = size * count;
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
  t->written += static_cast<std::int64_t>(n);
  t->progress->Write(n);
  return n;
}

struct CurlDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// A temporary file in `folder` for the download of `name`, created empty (0666 before the mask).
common::Result<int> CreateTemp(const std::string& folder, const std::string& name,
                               std::string& temp_path) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    temp_path = models::JoinPath(folder, common::Sprintf(".%s.%08x.download", name.c_str(),
                                                         static_cast<unsigned>(random())));
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 100) return PathError("open", temp_path, errno);
  }
}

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
  const std::string path = models::JoinPath(model_path_, name);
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
  if (IsFolder(path)) return common::Error::Wrap(create_context, PathError("open", path, EISDIR));
  std::string temp_path;
  auto fd = CreateTemp(model_path_, name, temp_path);
  if (!fd.ok()) return common::Error::Wrap(create_context, fd.error());

  common::Status status = Transfer(url, path, *fd, temp_path);
  // Flush to disk before the rename, so that the name never points at a partial file.
  if (status.ok() && ::fsync(*fd) != 0) {
    status = common::Error::Wrap("error closing file " + common::Quote(path),
                                 PathError("sync", temp_path, errno));
  }
  if (::close(*fd) != 0 && status.ok()) {
    status = common::Error::Wrap("error closing file " + common::Quote(path),
                                 PathError("close", temp_path, errno));
  }
  if (status.ok() && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    status = common::Error::Wrap(
        "error renaming " + common::Quote(temp_path) + " to " + common::Quote(path),
        PathError("rename", path, errno));
  }
  if (!status.ok()) ::unlink(temp_path.c_str());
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
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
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
    return common::Error(quoted_url + " responded with " + t.status);
  }
  if (t.write_error) return common::Error::Wrap(copy_context, *t.write_error);
  if (rc != CURLE_OK)
    return common::Error::Wrap(t.final_response ? copy_context : get_context, curl_error());
  if (t.content_length >= 0 && t.written != t.content_length) {
    return common::Error::Wrap(
        copy_context, common::Error(common::Sprintf("body ended after %lld of %lld bytes",
                                                    static_cast<long long>(t.written),
                                                    static_cast<long long>(t.content_length))));
  }
  return common::OkStatus();
}

}  // namespace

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

common::Status Download(const std::string& models_dir, const std::string& model_name,
                        bool overwrite, const std::string& access_token, const Settings& settings) {
  const std::string model_path = models::JoinPath(models_dir, model_name);
  if (!IsFolder(model_path)) {
    common::Status made = MakeFolders(model_path);
    if (!made.ok()) {
      return common::Error::Wrap("error creating model path " + common::Quote(model_path),
                                 made.error());
    }
  }
  Job job(model_path, model_name, overwrite, access_token, settings);
  RETURN_IF_ERROR(job.Fetch("config.json"));
  auto read = models::ReadCommonModelConfig(model_path, "");
  if (!read.ok()) {
    return models::ModelFileError(models::JoinPath(model_path, "config.json"), read.error());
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
