/*
 * Creates a unique folder with mkdtemp under the system's temporary folder. The destructor gives
 * owner permissions back to every folder inside before deleting the tree, because remove_all
 * cannot empty folders a test made unreadable or unwritable.
 */
#include "testing/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  std::string pattern = (base / "kestrune-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder's entries are listed after its permissions are given back.
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Links to folders are skipped, so no permission outside the temporary folder is changed.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, type_ec);
    }
  }
  // Errors go into ec and are dropped, because a throw from this noexcept destructor would
  // terminate the program.
  fs::remove_all(path_, ec);
}

std::string TempFolder::File(std::string_view name) const { return (path_ / name).string(); }

std::string TempFolder::Write(std::string_view name, std::string_view content) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

}  // namespace testing_support
