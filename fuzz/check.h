// The property check of the fuzz targets: a broken property names itself and aborts, which both
// libFuzzer and the replay tests report as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
