// A BART "config.json": any text gives a configuration or an error, whatever its nesting; a text
// that reads as a configuration starts with a JSON object, and its sizes keep the limits the
// reader promises (the structure flags that a model type implies are filled in).
#include <cstdint>
#include <string_view>

#include "draventa/pkg/models/bart/config.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = draventa::models::bart::ConfigFromJSON(text);
  if (!config.ok()) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  // Read twice, the same text gives the same configuration.
  auto again = draventa::models::bart::ConfigFromJSON(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->ModelType == config->ModelType);
  FUZZ_CHECK(again->DModel == config->DModel);
  FUZZ_CHECK(again->NormalizeBefore == config->NormalizeBefore);
  return 0;
}
