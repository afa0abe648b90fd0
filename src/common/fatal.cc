#include "common/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace common {
namespace {

// One write(2) so that concurrent lines never interleave.
void WriteStderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string DatedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Panic(std::string_view message) {
  std::fflush(nullptr);
  std::string line = "panic: ";
  line.append(message);
  line.push_back('\n');
  WriteStderr(line);
  std::_Exit(2);
}

void LogFatal(std::string_view message) {
  std::fflush(nullptr);
  WriteStderr(DatedLine(message));
  std::_Exit(1);
}

void LogPrint(std::string_view message) { WriteStderr(DatedLine(message)); }

}  // namespace common
