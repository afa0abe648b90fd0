// Conversion of a downloaded BERT or ELECTRA model folder ("config.json", "pytorch_model.bin",
// "vocab.txt") into the model file "mirel_model.bin" in the same folder.
#pragma once

#include <string>

#include "common/error.h"
#include "draventa/pkg/converter/mapping/mapping.h"
#include "mirel/mat/float/float.h"

namespace draventa::converter::bert {

// Converts the checkpoint of the folder `model_dir` into a model file of element type T (float or
// double). With `overwrite` off an existing model file is kept and nothing else happens (an info
// record says so). Hands "Serializing model to \"<path>\"... " and, once the file is written,
// "Done." and a line end to `progress` (standard output unless given); anomalies of the name
// mapping go to the structured log at debug level. Errors (unreadable configuration, vocabulary
// or checkpoint; an unsupported first "architectures" entry or "hidden_act"; a checkpoint entry
// of the wrong size; a checkpoint that lacks parts of the record, named in the message; a model
// that would not load; a failing write) are returned, and no model file is written then.
template <mirel::mat::float_::Width T>
common::Status Convert(const std::string& model_dir, bool overwrite,
                       const mapping::Progress& progress = mapping::PrintProgress);

}  // namespace draventa::converter::bert
