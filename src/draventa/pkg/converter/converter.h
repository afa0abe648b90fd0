// Conversion of a downloaded model folder into the model file, by the folder's model type.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "draventa/pkg/converter/mapping/mapping.h"
#include "mirel/mat/float/float.h"

namespace draventa::converter {

// Reads the "model_type" of the folder's "config.json" and runs the converter of that family
// ("bert" and "electra": the BERT conversion) with elements of type T (float or double). With
// `overwrite` off an existing model file is kept. The converter's progress text goes to
// `progress`. Any other type fails with "unsupported model type: <type in quotes>".
template <mirel::mat::float_::Width T>
common::Status Convert(const std::string& model_path, bool overwrite,
                       const mapping::Progress& progress);

// Whether Convert has a converter for the model type.
bool Converts(std::string_view model_type);

}  // namespace draventa::converter
