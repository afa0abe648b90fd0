// Small text helpers for building messages.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* format, ...);

// A text in double quotes with escapes (\", \\, \n, \t, \xNN for invalid UTF-8 and control bytes,
// \uNNNN for other non-printable characters): how messages quote a name, a path or a token.
std::string Quote(std::string_view text);

// True when the two texts are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The system's reason for errno value `err`, first letter lower-cased unless the reason starts
// with an acronym: "no space left on device".
std::string ErrnoReason(int err);

// A failed file-system operation in the form "open /path: no such file or directory": the
// operation, the path and the system's reason for errno value `err` (first letter lower-cased
// unless the reason starts with an acronym).
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace common
