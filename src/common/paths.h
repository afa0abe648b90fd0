// File-system paths and folders, as every package names and makes them.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Joins a folder and a name with "/" and cleans the result lexically: repeated slashes, "." parts
// and ".." parts after a name are removed ("models/a//b/../c" gives "models/a/c"); a result that
// cleans away to nothing is "." (two empty parts give ""). Model folders and the files in them
// are named this way everywhere.
std::string JoinPath(std::string_view dir, std::string_view name);

// True when `path` names a folder (following symbolic links).
bool IsFolder(const std::string& path);

// Makes the folder `path` and every missing parent (permission bits 0755 before the file-creation
// mask); a folder that exists already, or that another process makes meanwhile, is accepted as it
// is. Fails with the first folder that cannot be made: "mkdir /path: permission denied", or
// "mkdir /path: not a directory" when a file stands in the way.
Status MakeFolders(const std::string& path);

}  // namespace common
