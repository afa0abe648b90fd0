// The part of a model folder's "config.json" that every model family shares.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace draventa::models {

// The largest configuration file read, on every road that reads one ("config.json" here and in
// the family readers, "tokenizer_config.json"): a model configuration is a few kilobytes, the
// largest real ones (label tables of tens of thousands of classes, tokenizer configurations that
// list every added token) a few megabytes.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

struct CommonModelConfig {
  std::string ModelType;  // "model_type"; empty when the file has no such key
};

// Reads the first JSON value of the model folder's configuration file (`file_name`, or
// "config.json" when empty); what follows that value is not examined. The key "model_type" is
// matched exactly or, failing that, without regard to letter case; other keys are ignored. A
// file that is not a regular file (a pipe or a device, which may never end) or that holds more
// than kMaxConfigBytes is refused without being read (common::InputFile).
common::Result<CommonModelConfig> ReadCommonModelConfig(const std::string& model_path,
                                                        const std::string& file_name);

// An error caused by a file of a model folder (`path`): what the file holds, or that it cannot be
// read. The message names the file (in double quotes, in front of the cause's text unless that
// names it already) and ends with the way out: " (removing the model folder \"<folder>\" fetches
// its files again)". The cause stays attached. Files of a model folder come from the hub, or are
// made from them, so a damaged one is mended by fetching the folder anew.
common::Error ModelFileError(const std::string& path, const common::Error& cause);

}  // namespace draventa::models
