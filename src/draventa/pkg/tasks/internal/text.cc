/*
 * Lower-cases UTF-8 text code point by code point and builds the length-guard error that the task
 * front ends share.
 */
#include "draventa/pkg/tasks/internal/text.h"

#include <utf8proc.h>

#include "common/strings.h"

namespace draventa::tasks::internal {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes skip utf8proc and are lower-cased in place, so an all-ASCII text never reaches
    // the decoder.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    // A decode failure consumes exactly one byte and writes U+FFFD (three bytes once encoded), so
    // the output can be longer than the input even though the character count is kept.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    } else {
      c = utf8proc_tolower(c);
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

common::Status CheckLength(std::size_t count, int max, const common::Error& too_long) {
  // A negative max is treated as 0, so any nonzero count fails, while the message still prints the
  // max as it was given.
  if (count > static_cast<std::size_t>(max < 0 ? 0 : max)) {
    return common::Error(
        common::Sprintf("%s: %zu > %d", too_long.message().c_str(), count, max), too_long);
  }
  return common::OkStatus();
}

}  // namespace draventa::tasks::internal
