// Byte ranges of a text.
#pragma once

#include <cstddef>

namespace wendrill::strutils {

// The bytes [Start, End) of a text.
struct ByteOffsets {
  std::ptrdiff_t Start = 0;
  std::ptrdiff_t End = 0;

  friend bool operator==(const ByteOffsets&, const ByteOffsets&) = default;
};

}  // namespace wendrill::strutils
