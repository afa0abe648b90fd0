#include "draventa/pkg/converter/pytorch/pointer.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "common/io.h"
#include "common/strings.h"

namespace draventa::converter::pytorch {
namespace {

constexpr std::string_view kVersionLine = "version https://git-lfs.github.com/spec/v1\n";

// The content of the regular file at `path` when it holds at most kMaxPointerBytes (empty when
// it cannot be read, is larger, or is no regular file).
std::string Head(const std::string& path) {
  common::Result<std::string> text = common::ReadFileContent(path, kMaxPointerBytes);
  return text.ok() ? std::move(text).value() : std::string();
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
