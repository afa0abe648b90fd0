/*
 * Loads libarchive at run time by its soname and fills an ArchiveLibrary with the eleven functions
 * the checkpoint reader calls. LoadArchiveLibrary keeps the outcome of the first attempt in a
 * function-local static, so every later call returns the same table or the same error.
 */
#include "draventa/pkg/converter/pytorch/archive_library.h"

#include "common/dynlib.h"

namespace draventa::converter::pytorch {
namespace {

// The library's run-time name (its soname), not the development link.
constexpr const char* kArchiveSoname = "libarchive.so.13";

}  // namespace

common::Result<ArchiveLibrary> OpenArchiveLibrary(const char* soname) {
  ASSIGN_OR_RETURN(common::LibrarySymbols symbols, common::LibrarySymbols::Open(soname, "libarchive"));
  ArchiveLibrary lib;
  symbols.Resolve("archive_read_new", lib.read_new);
  symbols.Resolve("archive_read_free", lib.read_free);
  symbols.Resolve("archive_read_support_format_zip_seekable", lib.read_support_format_zip_seekable);
  symbols.Resolve("archive_read_support_format_tar", lib.read_support_format_tar);
  symbols.Resolve("archive_read_open_filename", lib.read_open_filename);
  symbols.Resolve("archive_read_next_header", lib.read_next_header);
  symbols.Resolve("archive_read_data", lib.read_data);
  symbols.Resolve("archive_error_string", lib.error_string);
  symbols.Resolve("archive_entry_pathname", lib.entry_pathname);
  symbols.Resolve("archive_entry_size", lib.entry_size);
  symbols.Resolve("archive_entry_size_is_set", lib.entry_size_is_set);
  // The Resolve results are not checked one by one. This single Check afterwards decides whether
  // the table is returned, so a partly filled table never reaches a caller.
  RETURN_IF_ERROR(symbols.Check());
  return lib;
}

common::Result<const ArchiveLibrary*> LoadArchiveLibrary() {
  // Opened once; a failure is kept, as retrying would fail the same way.
  static const common::Result<ArchiveLibrary> lib = OpenArchiveLibrary(kArchiveSoname);
  if (!lib.ok()) return lib.error();
  // The pointer refers to the static, which lives until the process ends, so callers may keep it
  // as long as they like.
  return &lib.value();
}

}  // namespace draventa::converter::pytorch
