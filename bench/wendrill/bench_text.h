// Inputs of the tokenizer benchmarks: the benchmark texts (one text per line, written by
// tools/gen_bench_text.py into the folder named by KESTRUNE_BENCH_TEXT) and the shared model
// files (../shared/data beside the repository, or the folder named by KESTRUNE_SHARED_DATA).
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::bench {

inline std::string SharedData(const std::string& name) {
  const char* dir = std::getenv("KESTRUNE_SHARED_DATA");
  return std::string(dir != nullptr ? dir : KESTRUNE_SOURCE_DIR "/../shared/data") + "/" + name;
}

// The lines of a benchmark text ("english" or "mixed"), or none when the folder is not set.
inline std::vector<std::string> TextLines(const std::string& name, std::size_t* bytes) {
  std::vector<std::string> lines;
  *bytes = 0;
  const char* dir = std::getenv("KESTRUNE_BENCH_TEXT");
  if (dir == nullptr) return lines;
  std::ifstream in(std::string(dir) + "/" + name + ".txt", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    *bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Peak resident memory of this process so far, in KiB.
inline long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
inline long CurrentRSSKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace kestrune::bench
