// The pickle decoder over any bytes: it ends in time and memory bounded by the input (shared
// parts, dictionary keys made of shared tuples, structures rebuilt from shared ones included),
// stays within its value cap and within a budget proportional to the input that counts every item
// it holds, and reads no byte past its STOP opcode.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "draventa/pkg/converter/pytorch/pickle.h"
#include "draventa/pkg/converter/pytorch/stream.h"
#include "check.h"
#include "document_size.h"

namespace {

namespace pt = draventa::converter::pytorch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pt::Stream in = pt::Stream::OverMemory(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  pt::Document doc;
  pt::DecodeOptions options;
  options.allow_tensor_types = size > 0 && (data[0] & 1) != 0;
  // Persistent ids stand for storages, as in checkpoints: one storage per id, keyed by position.
  options.persistent_load = [](pt::Document& d, const pt::Value& pid) -> common::Result<pt::Value*> {
    pt::Storage* s = d.NewStorage(std::to_string(d.storages().size()), pt::DType::kFloat32, 0);
    return d.NewStorageValue(s);
  };
  pt::Budget budget(64 * size + (1 << 20));
  options.budget = &budget;
  common::Result<pt::Value*> root = pt::DecodePickle(in, doc, options);
  FUZZ_CHECK(in.position() <= size);
  FUZZ_CHECK(doc.value_count() <= options.max_values);
  FUZZ_CHECK(budget.used() <= budget.limit());
  FUZZ_CHECK(DocumentSize(doc) <= doc.built_bytes());
  if (!root.ok()) return 0;
  FUZZ_CHECK(doc.built_bytes() <= budget.used());
  FUZZ_CHECK(data[in.position() - 1] == '.');  // the STOP opcode is the last byte read
  return 0;
}
