/*
 * Maps the text names of the download, conversion and precision settings to their enum values, and
 * forms a model's folder path from a Config.
 */
#include "draventa/pkg/tasks/config.h"

#include "common/paths.h"

namespace draventa::tasks {

const std::map<std::string, DownloadPolicy>& DownloadPolicies() {
  // Built once, on the first call, with thread-safe initialization; every caller shares this one
  // table, so its references stay valid.
  static const std::map<std::string, DownloadPolicy> kTable = {
      {"missing", DownloadPolicy::Missing},
      {"always", DownloadPolicy::Always},
      {"never", DownloadPolicy::Never},
  };
  return kTable;
}

const std::map<std::string, ConversionPolicy>& ConversionPolicies() {
  static const std::map<std::string, ConversionPolicy> kTable = {
      {"missing", ConversionPolicy::Missing},
      {"always", ConversionPolicy::Always},
      {"never", ConversionPolicy::Never},
  };
  return kTable;
}

const std::map<std::string, FloatPrecision>& FloatPrecisions() {
  static const std::map<std::string, FloatPrecision> kTable = {
      {"32", FloatPrecision::F32},
      {"64", FloatPrecision::F64},
  };
  return kTable;
}

std::string Config::FullModelPath() const { return common::JoinPath(ModelsDir, ModelName); }

}  // namespace draventa::tasks
