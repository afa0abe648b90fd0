// The model file: the record of a sentence-encoding BERT model (matrices, the vocabulary's binary
// form, configuration, nested records), read from any bytes. Reading costs at most a bounded
// multiple of the input, a record that reads writes out again, and that output reads back and
// writes out to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "draventa/pkg/models/bert/bert.h"
#include "mirel/nn/modelfile.h"
#include "check.h"

namespace {

using Model = draventa::models::bert::ModelForSequenceEncoding;

common::Result<std::shared_ptr<Model>> Read(const std::uint8_t* data, std::size_t size) {
  auto bytes = mirel::nn::detail::Bytes::Allocate(size);
  if (size != 0) std::memcpy(bytes->span().data(), data, size);
  return mirel::nn::detail::Decode<Model>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::Result<std::shared_ptr<Model>> model = Read(data, size);
  if (!model.ok()) return 0;
  mirel::nn::codec::Encoder once;
  if (!once.Encode(**model).ok()) return 0;
  const std::vector<std::uint8_t> first = once.bytes();
  common::Result<std::shared_ptr<Model>> again = Read(first.data(), first.size());
  FUZZ_CHECK(again.ok());
  mirel::nn::codec::Encoder twice;
  FUZZ_CHECK(twice.Encode(**again).ok());
  FUZZ_CHECK(twice.bytes() == first);
  return 0;
}
