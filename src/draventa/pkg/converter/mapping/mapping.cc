#include "draventa/pkg/converter/mapping/mapping.h"

namespace draventa::converter::mapping {

void ReportAnomalies(common::jsonlog::Level level, const std::vector<std::string>& not_initialized,
                     const std::vector<std::string>& not_mapped) {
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
