// Stopping the program on a broken invariant.
#pragma once

#include <string_view>

namespace common {

// Stops the program at once: writes "panic: " and the message on standard error and exits with
// status 2. For broken invariants inside the engine, the tokenizers and the converters.
[[noreturn]] void Panic(std::string_view message);

// The plain logger's fatal line: writes "YYYY/MM/DD HH:MM:SS message" (local time) on standard
// error, then exits with status 1.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace common
