/*
 * Helpers that format and quote text for messages. Sprintf measures its output with one vsnprintf
 * pass and writes it with a second. Quote escapes text rune by rune as it decodes UTF-8. PathError
 * builds "op path: reason" from the lower-cased reason that ErrnoReason returns.
 */
#include "common/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace common {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The measuring pass uses a copy of the list, because vsnprintf consumes the list it is given. n
  // does not count the terminator, so the buffer gets one byte more and is cut back afterwards. A
  // format error (negative n) or empty output gives "".
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    // An invalid byte is shown alone as \xNN, and decoding starts again at the next byte.
    if (!d.valid) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    const size_t len = d.width;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += Sprintf("\\x%02x", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || r == 0x2028 ||
                   r == 0x2029) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(r));
        } else {
          // Printable runes are copied as their original bytes.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ErrnoReason(int err) {
  std::string reason = std::strerror(err);
  // Only a capital followed by a lower-case letter is lowered, so a reason that opens with two
  // capitals keeps them.
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  const std::string reason = ErrnoReason(err);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

}  // namespace common
