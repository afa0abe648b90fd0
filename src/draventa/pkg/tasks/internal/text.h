// Text steps shared by the task front ends of every model family: lower-casing and the length
// guard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace draventa::tasks::internal {

// Unicode lower-casing of the whole text, character by character; a byte that does not start a
// valid UTF-8 sequence becomes U+FFFD (an all-ASCII text is only lower-cased). The number of
// characters never changes.
std::string ToLower(std::string_view text);

// Fails with "<too_long>: <count> > <max>" (wrapping `too_long`) when `count` is above `max`.
common::Status CheckLength(std::size_t count, int max, const common::Error& too_long);

}  // namespace draventa::tasks::internal
