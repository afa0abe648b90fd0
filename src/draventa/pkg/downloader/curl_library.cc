#include "draventa/pkg/downloader/curl_library.h"

#include "common/dynlib.h"

namespace draventa::downloader {
namespace {

// The library's run-time name (its soname), not the development link.
constexpr const char* kCurlSoname = "libcurl.so.4";

common::Result<const CurlLibrary*> LoadAndInitialise() {
  static common::Result<CurlLibrary> lib = OpenCurlLibrary(kCurlSoname);
  if (!lib.ok()) return lib.error();
  if (lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return common::Error("cannot initialise libcurl");
  }
  return &*lib;
}

}  // namespace

common::Result<CurlLibrary> OpenCurlLibrary(const char* soname) {
  ASSIGN_OR_RETURN(common::LibrarySymbols symbols, common::LibrarySymbols::Open(soname, "libcurl"));
  CurlLibrary lib;
  symbols.Resolve("curl_easy_init", lib.easy_init);
  symbols.Resolve("curl_easy_cleanup", lib.easy_cleanup);
  symbols.Resolve("curl_easy_setopt", lib.easy_setopt);
  symbols.Resolve("curl_easy_perform", lib.easy_perform);
  symbols.Resolve("curl_easy_strerror", lib.easy_strerror);
  symbols.Resolve("curl_slist_append", lib.slist_append);
  symbols.Resolve("curl_slist_free_all", lib.slist_free_all);
  symbols.Resolve("curl_global_init", lib.global_init);
  RETURN_IF_ERROR(symbols.Check());
  return lib;
}

common::Result<const CurlLibrary*> LoadCurl() {
  // Opened and initialised once; a failure is kept, as retrying would fail the same way.
  static const common::Result<const CurlLibrary*> loaded = LoadAndInitialise();
  return loaded;
}

}  // namespace draventa::downloader
