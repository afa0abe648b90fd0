// "vocab.json" of the byte-level BPE and sentence-piece tokenizers: any bytes give a term table or
// an error value; a table read without error agrees with a plain JSON reading of the object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wendrill/vocabulary/vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = wendrill::vocabulary::Vocabulary::FromJSON(text);
  if (!v.ok()) return 0;
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || parsed.size() != v->Size()) abort();
  for (const auto& [term, value] : parsed.items()) {
    if (!value.is_number_integer()) abort();
    auto [id, found] = v->GetID(term);
    if (!found || id != value.get<std::int64_t>() || id < 0 || id > wendrill::vocabulary::kMaxID) abort();
    auto [back, back_found] = v->GetString(id);
    if (!back_found || !v->GetID(back).second || v->GetID(back).first != id) abort();
  }
  return 0;
}
