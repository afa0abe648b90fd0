// Fetches the files of one model from the model hub into its model folder: "config.json" first,
// then the files that its "model_type" needs. Each file is streamed into a temporary file beside
// its destination and renamed to its name only once complete, so a failed download never leaves
// a file that a later run would take as finished.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/jsonlog.h"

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
  // A transfer that receives nothing for this long fails (there is no limit on the whole).
  std::chrono::seconds stall_timeout{300};
};

// Downloads the model `model_name` into `models_dir`/`model_name`. Files already present are
// kept unless `overwrite` is set; `access_token`, when not empty, is sent as a bearer token.
// Stops at the first failure; files fetched before it stay.
common::Status Download(const std::string& models_dir, const std::string& model_name,
                        bool overwrite, const std::string& access_token,
                        const Settings& settings = Settings());

// The files to fetch after "config.json" for a model type, in order; nullptr for a type that
// cannot be downloaded.
const std::vector<std::string>* FilesForModelType(std::string_view model_type);

// The hub address of a file: endpoint/model/resolve/revision/file, nothing escaped.
std::string bucketURL(std::string_view endpoint, std::string_view model_name,
                      std::string_view revision, std::string_view file_name);

}  // namespace draventa::downloader
