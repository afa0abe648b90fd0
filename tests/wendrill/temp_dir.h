// The shared data folder beside the source tree, for the tokenizer tests.
#pragma once

#include <stdlib.h>


#include <filesystem>
#include <fstream>
#include <string>

namespace wendrill::testing {

// The content of a file of the source tree's shared data folder, or empty when it is absent.
inline std::string SharedData(const std::string& name) {
  return KESTRUNE_SOURCE_DIR "/../shared/data/" + name;
}

}  // namespace wendrill::testing
