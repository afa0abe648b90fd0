#include "draventa/pkg/downloader/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace draventa::downloader {
namespace {

// The library's run-time name (its soname), not the development link.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <class F>
void Resolve(void* handle, const char* name, F& out, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr && missing.empty()) missing = name;
  out = reinterpret_cast<F>(symbol);
}

common::Result<const CurlLibrary*> LoadAndInitialise() {
  static common::Result<CurlLibrary> lib = OpenCurlLibrary(kCurlSoname);
  if (!lib.ok()) return lib.error();
  auto global_init =
      reinterpret_cast<decltype(&::curl_global_init)>(::dlsym(lib->handle, "curl_global_init"));
  if (global_init == nullptr || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return common::Error("cannot initialise libcurl");
  }
  return &*lib;
}

}  // namespace

common::Result<CurlLibrary> OpenCurlLibrary(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return common::Error(std::string("cannot load libcurl: ") + (reason != nullptr ? reason : soname));
  }
  // The handle stays open: the process keeps the library for its whole life.
  CurlLibrary lib;
  lib.handle = handle;
  std::string missing;
  Resolve(handle, "curl_easy_init", lib.easy_init, missing);
  Resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  Resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  Resolve(handle, "curl_easy_perform", lib.easy_perform, missing);
  Resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  Resolve(handle, "curl_slist_append", lib.slist_append, missing);
  Resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  if (!missing.empty()) {
    return common::Error("cannot load libcurl: " + std::string(soname) + " lacks " + missing);
  }
  return lib;
}

common::Result<const CurlLibrary*> LoadCurl() {
  // Opened and initialised once; a failure is kept, as retrying would fail the same way.
  static const common::Result<const CurlLibrary*> loaded = LoadAndInitialise();
  return loaded;
}

}  // namespace draventa::downloader
