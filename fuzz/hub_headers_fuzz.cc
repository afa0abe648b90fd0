// The hub's answer headers: any lines give a status text that starts with the status code (once
// a status line came), declared lengths that are -1 or not negative, and digests of 64 lower-case
// hexadecimal digits; a blank line, and only that, ends a block.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "draventa/pkg/downloader/downloader.h"

namespace {

bool IsDigest(const std::optional<std::string>& sha) {
  return !sha.has_value() ||
         (sha->size() == 64 && sha->find_first_not_of("0123456789abcdef") == std::string::npos);
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(IsDigest(draventa::downloader::DeclaredSha256(rest)));
  draventa::downloader::AnswerHeaders head;
  // One line at a time, its line end included, as the HTTP client hands them over.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(line.size());
    const bool ends_block = head.Read(line);
    FUZZ_CHECK(ends_block == IsBlank(line));
    FUZZ_CHECK(head.status.empty() || head.status.starts_with(std::to_string(head.code)));
    FUZZ_CHECK(head.content_length >= -1 && head.linked_size >= -1);
    FUZZ_CHECK(IsDigest(head.etag_sha256) && IsDigest(head.linked_sha256));
  }
  return 0;
}
