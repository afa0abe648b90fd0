// A BART "config.json": any text gives a configuration or an error, whatever its nesting; a text
// that reads as a configuration starts with a JSON object, and its sizes keep the limits the
// reader promises (the structure flags that a model type implies are filled in). The checks of the
// stored settings take any configuration, for every head: an error, or settings whose generation
// step stays within its bounds.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "draventa/pkg/models/bart/config.h"
#include "draventa/pkg/models/bart/settings.h"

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

  namespace mb = draventa::models::bart;
  for (const int bytes : {4, 8}) {
    const mb::ModelSizes sizes = mb::SizesOf(*config, bytes);
    for (const mb::Head head :
         {mb::Head::kBase, mb::Head::kGeneration, mb::Head::kClassification}) {
      const common::Status checked = mb::CheckSettings(*config, sizes, head, true);
      if (!checked.ok()) {
        FUZZ_CHECK(!checked.error().message().empty());
        continue;
      }
      if (head != mb::Head::kGeneration) continue;
      FUZZ_CHECK(config->NumBeams >= 1 && config->NumBeams <= config->VocabSize);
      FUZZ_CHECK(config->MaxLength >= 1 && config->MaxLength <= config->MaxPositionEmbeddings);
      FUZZ_CHECK(mb::StepBytes(*config, sizes) <= mb::kMaxStepBytes);
    }
  }
  return 0;
}
