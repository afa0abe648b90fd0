// Mapping a checkpoint's parameters onto a model built for them, shared by the family converters:
// the table from checkpoint name to the model part that receives the values, the matching pass,
// the check that every needed part was filled, the report of what stayed unmatched, and the write
// of the record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/jsonlog.h"
#include "common/strings.h"
#include "draventa/pkg/converter/pytorch/params_provider.h"
#include "mirel/nn/linear/linear.h"
#include "mirel/nn/modelfile.h"
#include "mirel/nn/normalization/layernorm/layernorm.h"
#include "mirel/nn/param.h"

namespace draventa::converter::mapping {

// Checkpoint parameter name (after the family's name fix and splits) to the model parameter that
// receives it, as the family converter walks its model.
using ParamsMap = std::unordered_map<std::string, mirel::nn::ParamPtr>;

// Adds "<prefix>.weight" for the weights (W) and "<prefix>.bias" for the biases (B) of a linear
// layer or of a layer norm.
void MapLinear(ParamsMap& m, const std::string& prefix, const mirel::nn::linear::Model& l);
void MapNorm(ParamsMap& m, const std::string& prefix,
             const mirel::nn::normalization::layernorm::Model& l);

// A record to write to the model file.
struct Writer {
  // Runs on the record the checks that reading it from the model file makes (every record's
  // Validate): a record that fails them would be written as a file that no load accepts.
  std::function<common::Status()> check;
  // Writes the record to the model file at the path.
  std::function<common::Status(const std::string& path)> write;
};

// The writer of `record` (codec::Validate, DumpToFile).
template <class R>
Writer WriterOf(std::shared_ptr<R> record) {
  return {[record] { return mirel::nn::codec::Validate(*record); },
          [record](const std::string& path) { return mirel::nn::DumpToFile(*record, path); }};
}

// Receives the progress text of a conversion, piece by piece, as the conversion goes.
using Progress = std::function<void(std::string_view text)>;

// The program's progress: writes the text to standard output and flushes it. The write is not
// checked here; a failed one shows when the program flushes standard output at its end.
void PrintProgress(std::string_view text);

// Runs the record's load checks first: a record that fails them was built from a configuration
// that the model cannot take (the checks of the family converter let it through), so the error
// names that file, `config_path`, with the way out (models::ModelFileError):
// "<family>: the converted model would not load: <cause>"; nothing is handed to `progress` or
// written then. Otherwise hands "Serializing model to \"<path>\"... " to `progress`, writes the
// record, and, once it is written, hands over "Done." and a line end. The write's error is
// returned unchanged, with no more progress.
common::Status WriteModel(const Writer& writer, std::string_view family,
                          const std::string& config_path, const std::string& path,
                          const Progress& progress);

// What building a model costs, counted from the sizes of a configuration before it is built, in 64
// bits without overflow (a configuration's sizes may be anything that a file holds): the values of
// every matrix, plus kMatrixCost for each matrix (the records, shape and blocks that hold it cost
// about as much memory as that many values), and the largest matrix.
class ModelCost {
 public:
  static constexpr std::uint64_t kMatrixCost = 64;

  // Adds `count` matrices of `rows` x `cols` values; sizes below 0 count as 0.
  ModelCost& Add(std::int64_t count, std::int64_t rows, std::int64_t cols);
  // Adds `count` times the cost of `part`.
  ModelCost& Add(std::int64_t count, const ModelCost& part);

  std::uint64_t total() const { return total_; }
  std::uint64_t largest() const { return largest_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t largest_ = 0;
};

// Whether a model of this cost can be built for a checkpoint of `checkpoint_bytes` bytes. Every
// matrix of a converted model is filled from the checkpoint's 32-bit values, but for parts that
// together hold no more than the checkpoint itself (the tied copy of a table, the parts that may
// stay zero, the head that is not written); with the records of its matrices counted, a model
// costs a few times the values of its checkpoint, and over ten times for tables of a few values a
// row. One that costs more than kMaxCostPerValue times them was described by sizes that the
// checkpoint cannot fill, and building it would only exhaust the memory. The error: "<family>:
// the sizes describe a model of about <n> values, more than the checkpoint of <b> bytes can fill",
// or, for a matrix larger than a matrix can be, "<family>: the sizes describe a matrix of <n>
// values; a matrix holds at most 2147483647".
inline constexpr std::uint64_t kMaxCostPerValue = 32;
common::Status CheckModelCost(std::string_view family, const ModelCost& cost,
                              std::uint64_t checkpoint_bytes);

// Whether a model of this cost can be built from the checkpoint at `checkpoint_path`, before it is
// read; the error names the file at fault with the way out (models::ModelFileError):
//  - a matrix larger than a matrix can be (as CheckModelCost): the configuration, `config_path`;
//  - a checkpoint that cannot be opened or is no regular file (pytorch::CheckpointSize), or a
//    large-file store's pointer in its place (pytorch::CheckNotLargeFilePointer): the checkpoint;
//  - sizes that the checkpoint cannot fill (as CheckModelCost): the checkpoint, with the error of
//    reading it, when it does not read whole (a file cut short or damaged; it is read to tell);
//    else the configuration, whose sizes describe more than a whole checkpoint holds.
common::Status CheckModelFits(std::string_view family, const ModelCost& cost,
                              const std::string& config_path, const std::string& checkpoint_path);

// The cause attached to the error of a checkpoint entry whose number of values is not what the
// configuration gives its part (too short a table, a size that differs, a width that the head
// count does not divide), in a checkpoint that read whole: the configuration is at fault.
const common::Error& ErrSizeMismatch();

// A failure of a conversion after the checkpoint read whole, named with the way out
// (models::ModelFileError) by the file at fault: the configuration (`config_path`) for an error
// caused by ErrSizeMismatch, else the checkpoint (an entry that it lacks, say).
common::Status FileAtFault(common::Status s, const std::string& config_path,
                           const std::string& checkpoint_path);

// The error for an activation name of a configuration key (`key`, "hidden_act" say) that the
// model's constructors cannot build: a name of no activation kind
// ("<family>: invalid \"<key>\": activation: unknown activation function <name>"), or one of a
// kind that takes parameters (ELU's alpha, say), which a configuration names but does not give
// ("<family>: \"<key>\" \"<name>\" needs parameters that the converter cannot give"): its layer
// would not load.
common::Status CheckActivation(std::string_view family, std::string_view key,
                               std::string_view name);

// One model part that a checkpoint entry fills: what receives the values, how many values it
// takes, and whether an entry reached it.
template <class Target>
struct Param {
  Target target;
  std::size_t size = 0;
  bool matched = false;
};

// Checkpoint parameter name (after the family's name fix) to the part that receives it.
template <class Target>
using Params = std::unordered_map<std::string, Param<Target>>;

// Moves every checkpoint entry that names a part into it through `set(values, part)`,
// which returns a Status; the part is then marked matched. Entries are taken out of the provider
// one at a time, so that the checkpoint's values and the model's are not both held in full. An
// entry whose number of values differs from its part's fails with "error setting <name>: dim
// mismatch" (caused by ErrSizeMismatch). Returns the names of the entries that name no part, in the
// provider's order.
template <class T, class Target, class Set>
common::Result<std::vector<std::string>> Match(pytorch::ParamsProvider<T>& params,
                                               Params<Target>& parts, Set set) {
  std::vector<std::string> entries;
  entries.reserve(params.size());
  RETURN_IF_ERROR(params.Iterate([&](const std::string& name, const pytorch::Values<T>&) {
    entries.push_back(name);
    return common::OkStatus();
  }));
  std::vector<std::string> not_mapped;
  for (const std::string& name : entries) {
    auto it = parts.find(name);
    if (it == parts.end()) {
      not_mapped.push_back(name);
      continue;
    }
    Param<Target>& part = it->second;
    if (params.Get(name).size() != part.size) {
      return common::Error(common::Sprintf("error setting %s: dim mismatch", name.c_str()),
                           ErrSizeMismatch());
    }
    RETURN_IF_ERROR(set(params.Pop(name), part));
    part.matched = true;
  }
  return not_mapped;
}

// The error for model parts that no checkpoint entry filled, `names` in the order given:
// "<family>: checkpoint lacks \"<name>\"" for one, and for several
// "<family>: checkpoint lacks <n> parameters: \"<name>\", \"<name>\", ..." naming the first
// kMaxListedMissing, then " and <k> more" for the rest.
inline constexpr std::size_t kMaxListedMissing = 8;
common::Error MissingParams(std::string_view family, const std::vector<std::string>& names);

// Fails with MissingParams (names sorted) when a part that no entry reached is not one that
// `may_stay_empty(name, part)` lets keep the values it was built with.
template <class Target, class Accept>
common::Status CheckFilled(std::string_view family, const Params<Target>& parts,
                           Accept may_stay_empty) {
  std::vector<std::string> missing;
  for (const auto& [name, part] : parts) {
    if (!part.matched && !may_stay_empty(name, part)) missing.push_back(name);
  }
  if (missing.empty()) return common::OkStatus();
  std::sort(missing.begin(), missing.end());
  return MissingParams(family, missing);
}

// Writes to the default log at `level` "Reporting possible conversion mapping anomalies", then
// one "parameter not initialized" record for each name of `not_initialized` and one "parameter
// not mapped" record for each name of `not_mapped`, the name under "parameter".
void ReportAnomalies(common::jsonlog::Level level, const std::vector<std::string>& not_initialized,
                     const std::vector<std::string>& not_mapped);

// The same for the parts of `parts` that no entry reached.
template <class Target>
void ReportAnomalies(common::jsonlog::Level level, const Params<Target>& parts,
                     const std::vector<std::string>& not_mapped) {
  std::vector<std::string> not_initialized;
  for (const auto& [name, part] : parts) {
    if (!part.matched) not_initialized.push_back(name);
  }
  ReportAnomalies(level, not_initialized, not_mapped);
}

}  // namespace draventa::converter::mapping
