#include "common/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/io.h"

namespace common {
namespace {

// One line as one write where the system allows, so that concurrent lines do not interleave. A
// failure cannot be reported anywhere.
void WriteStderr(std::string_view line) { (void)WriteAll(STDERR_FILENO, line); }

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

}  // namespace common
