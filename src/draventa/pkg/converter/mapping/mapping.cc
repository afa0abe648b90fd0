/*
 * Holds the steps family converters share. Mapping helpers record model parameters under
 * checkpoint names. Size checks compare what the configuration describes against the checkpoint
 * file before anything is loaded. Error helpers decide whether the configuration or the checkpoint
 * is to blame. WriteModel checks that the built model loads and then serializes it while reporting
 * progress. ModelCost accumulates saturating counts of values and matrices; CheckModelCost and
 * CheckModelFits read only that total and the largest matrix it saw.
 */
#include "draventa/pkg/converter/mapping/mapping.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "draventa/pkg/converter/pytorch/checkpoint.h"
#include "draventa/pkg/converter/pytorch/pointer.h"
#include "draventa/pkg/models/models.h"
#include "mirel/nn/activation/activation.h"

namespace draventa::converter::mapping {

// Assigning through the map overwrites any entry already stored under the same name.
void MapLinear(ParamsMap& m, const std::string& prefix, const mirel::nn::linear::Model& l) {
  m[prefix + ".weight"] = l.W;
  m[prefix + ".bias"] = l.B;
}

void MapNorm(ParamsMap& m, const std::string& prefix,
             const mirel::nn::normalization::layernorm::Model& l) {
  m[prefix + ".weight"] = l.W;
  m[prefix + ".bias"] = l.B;
}

common::Error MissingParams(std::string_view family, const std::vector<std::string>& names) {
  std::string message(family);
  message += ": checkpoint lacks ";
  // A single name gives "<family>: checkpoint lacks \"name\"", with no count.
  if (names.size() == 1) return common::Error(message + common::Quote(names.front()));
  message += common::Sprintf("%zu parameters: ", names.size());
  // At most kMaxListedMissing names are quoted, and the rest are only counted in the " and N more"
  // suffix.
  const std::size_t listed = std::min(names.size(), kMaxListedMissing);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) message += ", ";
    message += common::Quote(names[i]);
  }
  if (listed < names.size()) message += common::Sprintf(" and %zu more", names.size() - listed);
  return common::Error(std::move(message));
}

void PrintProgress(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The flush makes the unterminated "Serializing model to …" text show before the possibly long
  // write runs.
  std::fflush(stdout);
}

common::Status WriteModel(const Writer& writer, std::string_view family,
                          const std::string& config_path, const std::string& path,
                          const Progress& progress) {
  // The load check runs before any progress text, so a model that would not load prints nothing
  // and writes no file.
  if (common::Status loadable = writer.check(); !loadable.ok()) {
    return models::ModelFileError(
        config_path,
        common::Error::Wrap(std::string(family) + ": the converted model would not load",
                            loadable.error()));
  }
  progress(common::Sprintf("Serializing model to \"%s\"... ", path.c_str()));
  // On a failing write the "Serializing" text has already gone out, but "Done." never follows it.
  RETURN_IF_ERROR(writer.write(path));
  progress("Done.\n");
  return common::OkStatus();
}

namespace {

// Negative sizes count as zero, so they add no values.
std::uint64_t Clamp(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  // An overflow pins the result to UINT64_MAX instead of wrapping to a small number, so oversized
  // configurations still fail the checks below.
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The first check of CheckModelCost: no matrix is larger than a matrix can be.
common::Status CheckLargestMatrix(std::string_view family, const ModelCost& cost) {
  if (cost.largest() <= static_cast<std::uint64_t>(INT_MAX)) return common::OkStatus();
  return common::Error(std::string(family) +
                       common::Sprintf(": the sizes describe a matrix of %llu values; a matrix "
                                       "holds at most %d",
                                       static_cast<unsigned long long>(cost.largest()), INT_MAX));
}

}  // namespace

// For count 12, rows 768 and cols 768, values is 589824 and the total grows by 12·(589824 +
// kMatrixCost). Each matrix is charged a fixed kMatrixCost on top of its values, and a zero count
// leaves largest_ unchanged.
ModelCost& ModelCost::Add(std::int64_t count, std::int64_t rows, std::int64_t cols) {
  const std::uint64_t values = SaturatingMul(Clamp(rows), Clamp(cols));
  if (count > 0) largest_ = std::max(largest_, values);
  total_ = SaturatingAdd(total_, SaturatingMul(Clamp(count), SaturatingAdd(values, kMatrixCost)));
  return *this;
}

// Charges count copies of a sub-model's total, such as one per layer, and takes its largest matrix
// over as well.
ModelCost& ModelCost::Add(std::int64_t count, const ModelCost& part) {
  if (count > 0) largest_ = std::max(largest_, part.largest_);
  total_ = SaturatingAdd(total_, SaturatingMul(Clamp(count), part.total_));
  return *this;
}

common::Status CheckModelCost(std::string_view family, const ModelCost& cost,
                              std::uint64_t checkpoint_bytes) {
  RETURN_IF_ERROR(CheckLargestMatrix(family, cost));
  std::string message(family);
  // The byte size is read as a number of float-sized values; a 400-byte checkpoint gives 100,
  // which allows a total of up to 100·kMaxCostPerValue.
  const std::uint64_t values = checkpoint_bytes / sizeof(float);
  if (cost.total() > SaturatingMul(values, kMaxCostPerValue)) {
    message += common::Sprintf(
        ": the sizes describe a model of about %llu values, more than the checkpoint of %llu bytes "
        "can fill",
        static_cast<unsigned long long>(cost.total()),
        static_cast<unsigned long long>(checkpoint_bytes));
    return common::Error(std::move(message));
  }
  return common::OkStatus();
}

common::Status CheckModelFits(std::string_view family, const ModelCost& cost,
                              const std::string& config_path, const std::string& checkpoint_path) {
  if (common::Status s = CheckLargestMatrix(family, cost); !s.ok()) {
    return models::ModelFileError(config_path, s.error());
  }
  // The configuration's largest matrix is checked before the checkpoint file is opened, so a bad
  // size is blamed on config.json.
  auto bytes = pytorch::CheckpointSize(checkpoint_path);
  if (!bytes.ok()) return models::ModelFileError(checkpoint_path, bytes.error());
  if (common::Status s = pytorch::CheckNotLargeFilePointer(checkpoint_path, *bytes); !s.ok()) {
    return models::ModelFileError(checkpoint_path, s.error());
  }
  common::Status fits = CheckModelCost(family, cost, *bytes);
  if (fits.ok()) return fits;
  // Too small for the sizes: a checkpoint cut short, or sizes beyond what a whole one holds.
  if (auto read = pytorch::ReadCheckpoint(checkpoint_path); !read.ok()) {
    return models::ModelFileError(checkpoint_path, read.error());
  }
  return models::ModelFileError(config_path, fits.error());
}

const common::Error& ErrSizeMismatch() {
  // A single shared instance, so that Is can recognize this error through any wrapping.
  static const common::Error kErr("a checkpoint entry's size differs from the configuration's");
  return kErr;
}

common::Status FileAtFault(common::Status s, const std::string& config_path,
                           const std::string& checkpoint_path) {
  if (s.ok()) return s;
  // A size mismatch points at the configuration file and every other failure at the checkpoint.
  return models::ModelFileError(s.error().Is(ErrSizeMismatch()) ? config_path : checkpoint_path,
                                s.error());
}

common::Status CheckActivation(std::string_view family, std::string_view key,
                               std::string_view name) {
  namespace activation = mirel::nn::activation;
  std::string message(family);
  message += ": ";
  common::Result<activation::Activation> kind = activation::ParseActivation(name);
  if (!kind.ok()) {
    message += common::Sprintf("invalid \"%s\"", std::string(key).c_str());
    return common::Error::Wrap(message, kind.error());
  }
  // The constructors build the layer without parameters; its own check tells whether the kind
  // needs some.
  if (!activation::New(*kind)->Validate().ok()) {
    message += common::Sprintf("\"%s\" %s needs parameters that the converter cannot give",
                               std::string(key).c_str(), common::Quote(name).c_str());
    return common::Error(std::move(message));
  }
  return common::OkStatus();
}

void ReportAnomalies(common::jsonlog::Level level, const std::vector<std::string>& not_initialized,
                     const std::vector<std::string>& not_mapped) {
  // A header record comes first, then one record per name: the names left uninitialized, then the
  // ones not mapped, all at the same level.
  const common::jsonlog::Logger& log = common::jsonlog::Default();
  log.Log(level).Msg("Reporting possible conversion mapping anomalies");
  for (const std::string& name : not_initialized) {
    log.Log(level).Str("parameter", name).Msg("parameter not initialized");
  }
  for (const std::string& name : not_mapped) {
    log.Log(level).Str("parameter", name).Msg("parameter not mapped");
  }
}

}  // namespace draventa::converter::mapping
