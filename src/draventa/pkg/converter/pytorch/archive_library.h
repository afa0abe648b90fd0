// The system's libarchive, opened when a checkpoint archive is first read rather than when the
// program starts: a run whose model is already converted never loads libarchive and the
// compression, XML and Unicode libraries it pulls in.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "common/error.h"

namespace draventa::converter::pytorch {

// The libarchive functions the checkpoint reader calls.
struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
};

// Opens the library `soname` and finds its functions. Fails with "cannot load libarchive: ..."
// (the loader's reason, or the missing function).
common::Result<ArchiveLibrary> OpenArchiveLibrary(const char* soname);

// The system's libarchive ("libarchive.so.13"), opened once per process (safe to call from
// several threads) and never unloaded; fails as OpenArchiveLibrary.
common::Result<const ArchiveLibrary*> LoadArchiveLibrary();

}  // namespace draventa::converter::pytorch
