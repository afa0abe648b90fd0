// pondrel_search <query> [limit]: prints web search results as one JSON array.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"
#include "skelvane/provider/provider.h"

namespace {

// Writes all of `text` to `fd`; a failure is not reported.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const pondrel_search::Outcome outcome = pondrel_search::Run(
      args, [] { return skelvane::provider::NewUnofficialDuckDuckGo(); });
  WriteAll(STDERR_FILENO, outcome.err);
  WriteAll(STDOUT_FILENO, outcome.out);
  return outcome.status;
}
