// Test-only driver: runs the search command, exactly as the program does, against a local server
// that serves the two saved result pages (then a "no results" page), and prints what the command
// prints. Usage: pondrel_search_local_demo <query> [limit]
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/io.h"
#include "search.h"
#include "skelvane/provider/provider.h"
#include "skelvane/testsupport/http_server.h"
#include "skelvane/testsupport/pages.h"

namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/skelvane/provider/testdata/" + name,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  common::ReserveStandardDescriptors();
  const std::vector<std::string> pages = {ReadFixture("results-page-with-ad.html"),
                                          ReadFixture("results-page.html"),
                                          testsupport::NoResultsPage()};
  std::mutex mu;
  std::size_t next = 0;
  testsupport::HttpServer server([&](const testsupport::HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    std::cerr << "request: " << req.method << " " << req.target << " body=" << req.body << "\n";
    return testsupport::HttpResponse{200, pages[std::min(next++, pages.size() - 1)], {}};
  });
  const std::string api = server.BaseUrl() + "/html/";
  return pondrel_search::Main(std::vector<std::string>(argv, argv + argc), [&] {
    return std::make_unique<skelvane::provider::UnofficialDuckDuckGo>(
        *skelvane::helpers::Url::Parse(api));
  });
}
