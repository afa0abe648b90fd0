// The FlatBuffers tables of the dense matrix (DenseFloat32, DenseFloat64), generated from
// dense.fbs at build time, plus structural checks of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirel/mat/fbs/dense/dense_generated.h"

namespace mirel::mat::fbs::dense {

// Slot numbers as vtable offsets.
inline constexpr flatbuffers::voffset_t kDtypeSlot = 4;
inline constexpr flatbuffers::voffset_t kRequiresGradSlot = 6;

// True when the bytes hold a well-formed root table of the given kind: offsets and vectors inside
// the buffer, fields where the table says.
bool VerifyDenseFloat32(const std::uint8_t* data, std::size_t size);
bool VerifyDenseFloat64(const std::uint8_t* data, std::size_t size);

}  // namespace mirel::mat::fbs::dense
