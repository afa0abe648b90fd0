#include "mirel/mat/fbs/dense/dense.h"

namespace mirel::mat::fbs::dense {

namespace {

// Matrices can be large: the default table limits of the verifier are for small messages.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1000000;

}  // namespace

bool VerifyDenseFloat32(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(flatbuffers::uoffset_t) || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  flatbuffers::Verifier verifier(data, size, kMaxDepth, kMaxTables);
  return verifier.VerifyBuffer<DenseFloat32>(nullptr);
}

bool VerifyDenseFloat64(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(flatbuffers::uoffset_t) || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  flatbuffers::Verifier verifier(data, size, kMaxDepth, kMaxTables);
  return verifier.VerifyBuffer<DenseFloat64>(nullptr);
}

}  // namespace mirel::mat::fbs::dense
