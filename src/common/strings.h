// Small text helpers for building messages.
#pragma once

#include <string>
#include <string_view>

namespace common {

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* format, ...);

// A text in double quotes with Go-style escapes (\", \\, \n, \t, \xNN for invalid UTF-8 and control
// bytes, \uNNNN for other non-printable characters): the "%#v" and "%q" forms of a text.
std::string Quote(std::string_view text);

}  // namespace common
