// Conversion of a downloaded BART, Marian or Pegasus model folder ("config.json",
// "pytorch_model.bin") into the model file "mirel_model.bin" in the same folder.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "draventa/pkg/converter/mapping/mapping.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"
#include "draventa/pkg/models/bart/config.h"
#include "mirel/mat/float/float.h"

namespace draventa::converter::bart {

// Converts the checkpoint of the folder `model_dir` into a model file of element type T holding
// the record that the first "architectures" entry asks for ("BartBase" when the key is absent):
// the bare model, the conditional-generation head ("BartForConditionalGeneration",
// "MarianMTModel", "PegasusForConditionalGeneration") or the sequence-classification head
// ("BartForSequenceClassification"). With `overwrite` off an existing model file is kept and
// nothing else happens (an info record says so). Hands "Serializing model to \"<path>\"... "
// and, once the file is written, "Done." and a line end to `progress` (standard output unless
// given); unmatched names are reported in the structured log at trace level. Every failure is an
// error and leaves no model file written; nothing is handed to `progress` but the first piece,
// when the write itself fails. What the folder's files hold is refused naming the file at fault
// ("config.json" or the checkpoint) and the way out: an unreadable configuration or checkpoint,
// an empty "architectures" list or an unsupported first entry, sizes, ids or an activation that
// the model cannot be built with, stored settings that the task reading the record would refuse
// (models::bart::CheckSettings for its head), sizes that the checkpoint cannot fill
// (mapping::CheckModelFits: the checkpoint is named when it does not read whole or is a
// large-file store's pointer), a missing token or position table, and a checkpoint that lacks
// parts of the record written (named in the message); once the checkpoint has read whole, a table
// shorter than the configuration's sizes, attention projections that its head counts cannot cut
// and an entry whose size differs from its target's name "config.json"; and a model that would not
// load.
template <mirel::mat::float_::Width T>
common::Status Convert(const std::string& model_dir, bool overwrite,
                       const mapping::Progress& progress = mapping::PrintProgress);

// The checkpoint name with every ".gamma" replaced by ".weight", then every ".beta" by ".bias".
std::string FixParamsName(std::string_view name);

// Replaces the query, key and value projections of every attention of the encoder and decoder
// layers ("model.encoder.layers.<L>.self_attn.q_proj.weight" and so on) by one entry per head
// ("model.encoder.layers.<L>.<h>.self_attn.q_proj.weight"): with D the length of the query bias
// and H = D / heads, head h takes rows h·H to (h+1)·H - 1 of each D x D weight and the same range
// of each bias, sharing the original lists' memory. A layer whose projections are absent, of
// another size, or whose D is not a multiple of the head count is an error.
template <typename T>
common::Status FixAttentionLayers(pytorch::ParamsProvider<T>& params,
                                  const models::bart::Config& config);

}  // namespace draventa::converter::bart
