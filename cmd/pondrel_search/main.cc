// pondrel_search <query> [limit]: prints web search results as one JSON array.
#include <string>
#include <vector>

#include "common/io.h"
#include "search.h"
#include "skelvane/provider/provider.h"

int main(int argc, char** argv) {
  // Before anything opens a file or a socket: a closed standard descriptor must not become one of
  // ours.
  common::ReserveStandardDescriptors();
  return pondrel_search::Main(std::vector<std::string>(argv, argv + argc),
                              [] { return skelvane::provider::NewUnofficialDuckDuckGo(); });
}
