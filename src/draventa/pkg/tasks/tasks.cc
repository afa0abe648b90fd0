/*
 * Prepares a model folder for the task loader and gives readable type names. The loader's methods
 * each read its conf. One takes the folder lock only when the folder may be written. Others
 * download and convert under the configured policies and precision. The last reads the model type
 * from the folder's config. TypeName demangles a type_info name through the C++ ABI.
 */
#include "draventa/pkg/tasks/tasks.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/paths.h"
#include "draventa/pkg/converter/converter.h"
#include "draventa/pkg/models/models.h"

namespace draventa::tasks {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // With null buffer arguments, __cxa_demangle allocates the result with malloc, so it is released
  // with std::free below. On any failure the mangled name is returned as it is.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

// A lock is taken only when the folder may be written. Otherwise the Result holds an empty
// optional, and the caller runs without a lock.
common::Result<std::optional<common::FileLock>> loader::lockModelFolder() const {
  const bool fetches =
      conf.DownloadPolicy == DownloadPolicy::Missing || conf.DownloadPolicy == DownloadPolicy::Always;
  const bool converts = conf.ConversionPolicy == ConversionPolicy::Missing ||
                        conf.ConversionPolicy == ConversionPolicy::Always;
  struct stat st {};
  const bool present = ::stat(conf.FullModelPath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Without a download the folder is not made here; a conversion into a missing folder fails in
  // the conversion step with its own message.
  if (!fetches && !(converts && present)) return std::optional<common::FileLock>();
  return downloader::LockModelFolder(conf.ModelsDir, conf.ModelName);
}

common::Status loader::download() const {
  switch (conf.DownloadPolicy) {
    case DownloadPolicy::Missing:
    case DownloadPolicy::Always:
      // Under Always the flag forces the download even if the files are already present; under
      // Missing it is false.
      return downloader::Download(conf.ModelsDir, conf.ModelName,
                                  conf.DownloadPolicy == DownloadPolicy::Always,
                                  conf.HubAccessToken, settings_);
    case DownloadPolicy::Never:
      return common::OkStatus();
  }
  // This is reached only for a policy value outside the three named ones.
  return common::Error(
      common::Sprintf("invalid model download policy: %d", static_cast<int>(conf.DownloadPolicy)));
}

common::Status loader::convert() const {
  switch (conf.ConversionPolicy) {
    case ConversionPolicy::Never:
      return common::OkStatus();
    case ConversionPolicy::Missing:
    case ConversionPolicy::Always:
      break;
    // Rejecting unknown policies before any path work means no conversion starts with a bad conf.
    default:
      return common::Error(common::Sprintf("invalid model conversion policy: %d",
                                           static_cast<int>(conf.ConversionPolicy)));
  }
  const std::string path = conf.FullModelPath();
  const bool overwrite = conf.ConversionPolicy == ConversionPolicy::Always;
  // The program shows the conversion's progress on standard output.
  const converter::mapping::Progress progress = converter::mapping::PrintProgress;
  common::Status status;
  switch (conf.ConversionPrecision) {
    case FloatPrecision::F32:
      status = converter::Convert<float>(path, overwrite, progress);
      break;
    case FloatPrecision::F64:
      status = converter::Convert<double>(path, overwrite, progress);
      break;
    default:
      return common::Error(common::Sprintf("invalid model conversion precision: %d",
                                           static_cast<int>(conf.ConversionPrecision)));
  }
  // The converter's error is kept inside the wrapper, so its cause still shows under "failed to
  // convert model".
  if (!status.ok()) return common::Error::Wrap("failed to convert model", status.error());
  return common::OkStatus();
}

common::Result<std::string> loader::modelType() const {
  auto read = models::ReadCommonModelConfig(conf.FullModelPath(), "");
  if (!read.ok()) {
    // On failure the error names the folder's config.json path, so it says which file could not be
    // read.
    return models::ModelFileError(common::JoinPath(conf.FullModelPath(), "config.json"),
                                  read.error());
  }
  return read->ModelType;
}

}  // namespace draventa::tasks
