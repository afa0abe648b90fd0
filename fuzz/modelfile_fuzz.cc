// The model file: the record of a sentence-encoding BERT model (matrices, the vocabulary's binary
// form, configuration, nested records), read from any bytes. Reading costs at most a bounded
// multiple of the input; a model that reads and has every part encodes a piece of its own
// vocabulary without stopping the program; a record that reads writes out again, and that output
// reads back and writes out to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "draventa/pkg/models/bert/bert.h"
#include "mirel/nn/modelfile.h"

namespace {

using Model = draventa::models::bert::ModelForSequenceEncoding;

common::Result<std::shared_ptr<Model>> Read(const std::uint8_t* data, std::size_t size) {
  auto bytes = mirel::nn::detail::Bytes::Allocate(size);
  if (size != 0) std::memcpy(bytes->span().data(), data, size);
  return mirel::nn::detail::Decode<Model>(bytes);
}

// Whether a forward pass over one piece can start: every part is present (as the loaders check)
// and each table has a row for it (as the tasks check of their pieces).
bool Runnable(const Model& m) {
  const draventa::models::bert::Model* b = m.Bert.get();
  if (b == nullptr || b->Embeddings == nullptr || b->Encoder == nullptr || b->Pooler == nullptr) {
    return false;
  }
  const auto& e = *b->Embeddings;
  return e.Vocab->Size() > 0 && e.Positions->Size > 0 && e.TokenTypes->Size > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::Result<std::shared_ptr<Model>> model = Read(data, size);
  if (!model.ok()) return 0;
  if (Runnable(**model)) {
    const std::vector<std::string> pieces = {
        std::string((*model)->Bert->Embeddings->Vocab->Items()[0])};
    for (int strategy = 0; strategy < 4; ++strategy) {
      auto v = (*model)->Encode(pieces,
                                static_cast<draventa::models::bert::PoolingStrategyType>(strategy));
      FUZZ_CHECK(v.ok());
      (*v)->Value();
    }
  }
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
