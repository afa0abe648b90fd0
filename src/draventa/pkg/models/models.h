// The part of a model folder's "config.json" that every model family shares.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace draventa::models {

struct CommonModelConfig {
  std::string ModelType;  // "model_type"; empty when the file has no such key
};

// Reads the first JSON value of the model folder's configuration file (`file_name`, or
// "config.json" when empty); what follows that value is not examined. The key "model_type" is
// matched exactly or, failing that, without regard to letter case; other keys are ignored.
common::Result<CommonModelConfig> ReadCommonModelConfig(const std::string& model_path,
                                                        const std::string& file_name);

// Joins a folder and a name with "/" and cleans the result lexically: repeated slashes, "." parts
// and ".." parts after a name are removed ("models/a//b/../c" gives "models/a/c"); a result that
// cleans away to nothing is "." (two empty parts give ""). Model folders and the files in them
// are named this way everywhere.
std::string JoinPath(std::string_view dir, std::string_view name);

// An error caused by a file of a model folder (`path`): what the file holds, or that it cannot be
// read. The message names the file (in double quotes, in front of the cause's text unless that
// names it already) and ends with the way out: " (removing the model folder \"<folder>\" fetches
// its files again)". The cause stays attached. Files of a model folder come from the hub, or are
// made from them, so a damaged one is mended by fetching the folder anew.
common::Error ModelFileError(const std::string& path, const common::Error& cause);

}  // namespace draventa::models
