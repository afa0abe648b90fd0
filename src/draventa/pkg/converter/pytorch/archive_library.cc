#include "draventa/pkg/converter/pytorch/archive_library.h"

#include <dlfcn.h>

#include <string>

namespace draventa::converter::pytorch {
namespace {

// The library's run-time name (its soname), not the development link.
constexpr const char* kArchiveSoname = "libarchive.so.13";

template <class F>
void Resolve(void* handle, const char* name, F& out, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr && missing.empty()) missing = name;
  out = reinterpret_cast<F>(symbol);
}

}  // namespace

common::Result<ArchiveLibrary> OpenArchiveLibrary(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return common::Error(std::string("cannot load libarchive: ") +
                         (reason != nullptr ? reason : soname));
  }
  // The handle stays open: the process keeps the library for its whole life.
  ArchiveLibrary lib;
  lib.handle = handle;
  std::string missing;
  Resolve(handle, "archive_read_new", lib.read_new, missing);
  Resolve(handle, "archive_read_free", lib.read_free, missing);
  Resolve(handle, "archive_read_support_format_zip_seekable", lib.read_support_format_zip_seekable,
          missing);
  Resolve(handle, "archive_read_support_format_tar", lib.read_support_format_tar, missing);
  Resolve(handle, "archive_read_open_filename", lib.read_open_filename, missing);
  Resolve(handle, "archive_read_next_header", lib.read_next_header, missing);
  Resolve(handle, "archive_read_data", lib.read_data, missing);
  Resolve(handle, "archive_error_string", lib.error_string, missing);
  Resolve(handle, "archive_entry_pathname", lib.entry_pathname, missing);
  Resolve(handle, "archive_entry_size", lib.entry_size, missing);
  Resolve(handle, "archive_entry_size_is_set", lib.entry_size_is_set, missing);
  if (!missing.empty()) {
    return common::Error("cannot load libarchive: " + std::string(soname) + " lacks " + missing);
  }
  return lib;
}

common::Result<const ArchiveLibrary*> LoadArchiveLibrary() {
  // Opened once; a failure is kept, as retrying would fail the same way.
  static const common::Result<ArchiveLibrary> lib = OpenArchiveLibrary(kArchiveSoname);
  if (!lib.ok()) return lib.error();
  return &lib.value();
}

}  // namespace draventa::converter::pytorch
