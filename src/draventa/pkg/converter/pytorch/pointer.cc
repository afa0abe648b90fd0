#include "draventa/pkg/converter/pytorch/pointer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "common/strings.h"

namespace draventa::converter::pytorch {
namespace {

constexpr std::string_view kVersionLine = "version https://git-lfs.github.com/spec/v1\n";

// The first bytes of the regular file at `path`, at most kMaxPointerBytes (empty when it cannot
// be read, or is not a regular file).
std::string Head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out(kMaxPointerBytes, '\0');
  std::size_t n = 0;
  while (n < out.size()) {
    const ssize_t got = ::read(fd, out.data() + n, out.size() - n);
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(n);
  return out;
}

}  // namespace

common::Status CheckNotLargeFilePointer(const std::string& path, std::uint64_t size) {
  if (size > kMaxPointerBytes || size < kVersionLine.size()) return common::OkStatus();
  const std::string text = Head(path);
  if (!std::string_view(text).starts_with(kVersionLine)) return common::OkStatus();
  std::string weights;
  if (const std::size_t at = text.find("\nsize "); at != std::string::npos) {
    std::size_t end = at + 6;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 6) weights = " (" + text.substr(at + 6, end - at - 6) + " bytes)";
  }
  return common::Error(common::Sprintf(
      "pytorch: the checkpoint is a pointer of %zu bytes that a large-file store left in place "
      "of the file: its weights%s were never fetched",
      text.size(), weights.c_str()));
}

}  // namespace draventa::converter::pytorch
