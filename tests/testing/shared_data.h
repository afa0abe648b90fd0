// The shared data folder beside the source tree: large files (real vocabularies, merges and
// sentence-piece models) that some tests read when they are there.
#pragma once

#include <string>

namespace testing_support {

// The path of `name` in the shared data folder; the file may be absent.
inline std::string SharedData(const std::string& name) {
  return KESTRUNE_SOURCE_DIR "/../shared/data/" + name;
}

}  // namespace testing_support
