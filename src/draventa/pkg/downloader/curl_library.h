// The system's libcurl, opened when the first transfer starts rather than when the program starts:
// a run that finds every model file in place never pays for loading libcurl and the many
// libraries it pulls in (TLS, Kerberos, LDAP, ...).
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace draventa::downloader {

// The libcurl functions the downloader calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens the library `soname` and finds its functions, without libcurl's global set-up. Fails with
// "cannot load libcurl: ..." (the loader's reason, or the missing function).
common::Result<CurlLibrary> OpenCurlLibrary(const char* soname);

// The system's libcurl ("libcurl.so.4"), opened and initialised once per process (safe to call
// from several threads), never unloaded. Fails as OpenCurlLibrary, or with "cannot initialise
// libcurl" when its global set-up fails.
common::Result<const CurlLibrary*> LoadCurl();

}  // namespace draventa::downloader
