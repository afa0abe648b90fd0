// Writing to file descriptors, and the standard descriptors of the programs.
#pragma once

#include <string_view>

#include "common/error.h"

namespace common {

// Writes all of `text` to `fd`, going on after short writes and after writes that a signal
// interrupted. Fails with the system's reason ("no space left on device"); what was written
// before the failure stays written. Writing nothing always succeeds.
Status WriteAll(int fd, std::string_view text);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later (a lock file, a temporary file) takes one of them. The use such a
// descriptor was closed for still fails as on a closed descriptor ("bad file descriptor"):
// descriptor 0 is opened for writing only, 1 and 2 for reading only. Call it first in main,
// before any file is opened.
void ReserveStandardDescriptors();

// Flushes standard output's stdio and iostream buffers. Fails with the reason when this flush
// fails or when a write through them failed earlier, whose reason stdio does not keep: a write
// of nothing finds it again for a descriptor that still fails, else the reason is "an earlier
// write failed".
Status FlushStandardOutput();

// FlushStandardOutput, then closes descriptor 1; a failed close (the last chance for a file
// system to report a lost write) fails with its reason.
Status CloseStandardOutput();

}  // namespace common
