/*
 * Picks a family converter by the "model_type" in the folder's configuration, using a per-width
 * table of type names and converter functions. Convert reads the configuration once and hands the
 * folder to the first matching row. Converts asks the same table without reading anything.
 */
#include "draventa/pkg/converter/converter.h"

#include <string_view>

#include "common/paths.h"
#include "common/strings.h"
#include "draventa/pkg/converter/bart/bart.h"
#include "draventa/pkg/converter/bert/bert.h"
#include "draventa/pkg/models/models.h"

namespace draventa::converter {
namespace {

// One table entry, holding a model type name and the Convert instantiation for element width T.
template <mirel::mat::float_::Width T>
struct Row {
  std::string_view model_type;
  common::Status (*convert)(const std::string& model_path, bool overwrite,
                            const mapping::Progress& progress);
};

// The converter of each model type. A new family: its converter's Convert in converter/<family>,
// and one row per model type here (the downloader names the files of the type).
template <mirel::mat::float_::Width T>
constexpr Row<T> kDispatch[] = {
    {"bert", &bert::Convert<T>},
    {"electra", &bert::Convert<T>},
    {"bart", &bart::Convert<T>},
    {"marian", &bart::Convert<T>},
    {"pegasus", &bart::Convert<T>},
};

}  // namespace

template <mirel::mat::float_::Width T>
common::Status Convert(const std::string& model_path, bool overwrite,
                       const mapping::Progress& progress) {
  auto read = models::ReadCommonModelConfig(model_path, "");
  if (!read.ok()) {
    // A configuration that cannot be read is reported against the folder's "config.json" path.
    return models::ModelFileError(common::JoinPath(model_path, "config.json"), read.error());
  }
  const models::CommonModelConfig config = std::move(read).value();
  // Rows are scanned in order and the first equal type wins.
  for (const Row<T>& row : kDispatch<T>) {
    if (row.model_type == config.ModelType) return row.convert(model_path, overwrite, progress);
  }
  return common::Error("unsupported model type: " + common::Quote(config.ModelType));
}

bool Converts(std::string_view model_type) {
  // Both widths list the same type names, so the float table answers for either.
  for (const Row<float>& row : kDispatch<float>) {
    if (row.model_type == model_type) return true;
  }
  return false;
}

// Convert is defined in this file, so only these two widths can be linked from other files.
template common::Status Convert<float>(const std::string&, bool, const mapping::Progress&);
template common::Status Convert<double>(const std::string&, bool, const mapping::Progress&);

}  // namespace draventa::converter
