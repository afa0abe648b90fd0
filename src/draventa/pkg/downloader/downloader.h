// Fetches the files of one model from the model hub into its model folder: "config.json" first,
// then the files that its "model_type" needs. Each file is streamed into a temporary file beside
// its destination and renamed to its name only once complete and checked against what the hub
// declares (its length, and the SHA-256 of large files), so a failed download never leaves a file
// that a later run would take as finished. The temporary file goes when the run is interrupted
// (SIGINT, SIGTERM, SIGHUP); those of runs killed outright are removed by the next download into
// the folder (see common/tempfile.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/jsonlog.h"
#include "common/tempfile.h"

namespace draventa::downloader {

// The model hub.
inline constexpr std::string_view kHubEndpoint = "https://huggingface.co";

// Where and how to download; the defaults are the program's own settings.
struct Settings {
  // Scheme and host (and port) of the hub, without a trailing slash.
  std::string endpoint = std::string(kHubEndpoint);
  // Receives the debug records of the download.
  const common::jsonlog::Logger* logger = &common::jsonlog::Default();
  // Time between two progress records of one file.
  std::chrono::milliseconds progress_interval{3000};
  // A transfer that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout{300'000};
  // A file whose body, or the headers of the answers before it, arrive at fewer than `min_rate`
  // bytes a second on average over any span of `rate_window` fails (there is no limit on the
  // whole).
  std::int64_t min_rate = 1024;
  std::chrono::milliseconds rate_window{300'000};
};

// Downloads the model `model_name` into `models_dir`/`model_name`. Files already present are
// kept unless `overwrite` is set; `access_token`, when not empty, is sent as a bearer token.
// Stops at the first failure; files fetched before it stay.
common::Status Download(const std::string& models_dir, const std::string& model_name,
                        bool overwrite, const std::string& access_token,
                        const Settings& settings = Settings());

// The lock file of a model folder: held by a run while it fetches and converts the model, so that
// a second run started meanwhile waits and then finds the files in place.
inline constexpr std::string_view kLockFileName = ".lock";

// Makes the model folder `models_dir`/`model_name` when missing (failing as Download does) and
// takes its lock, waiting while another run, or another load in this process, holds it; after a
// second of waiting it says so on standard error, once: "Waiting for another run to finish with
// the model folder <quoted path>...". Nothing (no lock) when the folder cannot be written (another
// user's, a read-only mount) and holds no lock file: no run can change it then. A lock file that
// cannot be written is locked all the same. Fails with "error locking model folder <quoted path>:
// <cause>".
common::Result<std::optional<common::FileLock>> LockModelFolder(const std::string& models_dir,
                                                                const std::string& model_name);

// Whether a file name in a model folder is that of a temporary file of a download or of the
// model file being written.
bool IsTemporaryName(std::string_view name);

// The SHA-256 that an ETag or X-Linked-Etag value declares: 64 hexadecimal digits, possibly in
// double quotes and after "W/", returned in lower case; nothing for any other value.
std::optional<std::string> DeclaredSha256(std::string_view etag);

// What the header lines of a transfer's answers declare (each answer of a redirect chain has a
// block of its own), read one line at a time as they arrive.
struct AnswerHeaders {
  // Of the answer being read: its status code and text ("404 Not Found"; a known code without a
  // reason phrase gets its usual one), its declared body length (-1 when it declares none), and
  // its ETag when that is a SHA-256.
  long code = 0;
  std::string status;
  std::int64_t content_length = -1;
  std::optional<std::string> etag_sha256;
  // What the hub declares of the linked file (X-Linked-Size, X-Linked-Etag), from any answer of
  // the chain; -1 and nothing when no answer declares it.
  std::int64_t linked_size = -1;
  std::optional<std::string> linked_sha256;

  // Takes one header line, its line end included; true for the empty line that ends a block.
  bool Read(std::string_view line);
};

// The files to fetch after "config.json" for a model type, in order; nullptr for a type that
// cannot be downloaded.
const std::vector<std::string>* FilesForModelType(std::string_view model_type);

// The hub address of a file: endpoint/model/resolve/revision/file, nothing escaped.
std::string bucketURL(std::string_view endpoint, std::string_view model_name,
                      std::string_view revision, std::string_view file_name);

}  // namespace draventa::downloader
