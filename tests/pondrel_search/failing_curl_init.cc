// Loaded ahead of libcurl (LD_PRELOAD) by a test: libcurl's global set-up fails, as it does when
// its TLS library cannot be set up.
#include <curl/curl.h>

extern "C" CURLcode curl_global_init(long) { return CURLE_FAILED_INIT; }
