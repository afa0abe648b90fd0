/*
 * Joins and cleans paths as plain text, tests for folders with stat, and makes chains of folders.
 * MakeFolders first recurses on the parent, so folders are made from the top down. It accepts a
 * folder that another process made between its stat and its mkdir.
 */
#include "common/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/strings.h"

namespace common {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // No slash is added when either side is empty, so JoinPath("", "a") gives "a".
  if (!joined.empty() && !name.empty()) joined += '/';
  joined.append(name);
  if (joined.empty()) return "";
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." removes the name before it. With nothing to remove, it is kept on a relative path
    // ("../a/../.." gives "../..") and dropped on a rooted one ("/.." gives "/").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::size_t slash = path.find_last_of('/');
  // slash 0 is the root itself: "/a" has no parent left to make.
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MakeFolders(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (err == EEXIST && IsFolder(path)) return OkStatus();
    return PathError("mkdir", path, err);
  }
  return OkStatus();
}

}  // namespace common
