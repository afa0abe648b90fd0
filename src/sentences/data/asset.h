// Resources built into the program: the English sentence parameters, stored gzip-compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace sentences::data {

// The bytes of the named resource ("data/english.json"), decompressed anew on every call. A back
// slash in the name is read as a slash. Fails with "Asset <name> not found" for an unknown name.
common::Result<std::string> Asset(std::string_view name);

// Gunzips `compressed`, the stored bytes of the resource `name`; the failure reads
// "Asset <name> can't read by error: read \"<name>\": <cause>".
common::Result<std::string> Decompress(std::string_view name,
                                       std::span<const std::uint8_t> compressed);

}  // namespace sentences::data
