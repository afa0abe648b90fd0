// The settings of one task load: which model, where its folder lies, and when to download and
// convert it.
#pragma once

#include <map>
#include <string>

namespace draventa::tasks {

// When to fetch the model's files. The zero value is the default.
enum class DownloadPolicy : int {
  Missing = 0,  // "missing": fetch a file only when it is absent from the model folder
  Always = 1,   // "always": fetch every file and overwrite what is there
  Never = 2,    // "never": skip the download step
};

// When to convert the checkpoint into the model file. The zero value is the default.
enum class ConversionPolicy : int {
  Missing = 0,  // "missing": convert only when the model file is absent
  Always = 1,   // "always": convert and overwrite the model file
  Never = 2,    // "never": skip the conversion step
};

// Element width of the converted model. The zero value is the default.
enum class FloatPrecision : int {
  F32 = 0,  // "32"
  F64 = 1,  // "64"
};

// The values by their text names.
const std::map<std::string, DownloadPolicy>& DownloadPolicies();
const std::map<std::string, ConversionPolicy>& ConversionPolicies();
const std::map<std::string, FloatPrecision>& FloatPrecisions();

struct Config {
  // The folder that holds one folder per model.
  std::string ModelsDir;
  // The hub model identifier, e.g. "sentence-transformers/all-MiniLM-L6-v2"; a slash in it gives
  // nested folders.
  std::string ModelName;
  // Access token for the hub; empty sends no authorization header.
  std::string HubAccessToken;
  tasks::DownloadPolicy DownloadPolicy = tasks::DownloadPolicy::Missing;
  tasks::ConversionPolicy ConversionPolicy = tasks::ConversionPolicy::Missing;
  FloatPrecision ConversionPrecision = FloatPrecision::F32;

  // ModelsDir joined with ModelName (cleaned).
  std::string FullModelPath() const;
};

}  // namespace draventa::tasks
