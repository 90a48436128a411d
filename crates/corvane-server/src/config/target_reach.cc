#include "corvane_server/config/target_reach.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "ascii/case.h"

namespace corvane_server::config {
namespace {

constexpr std::string_view kExternalAccess = "enable_external_access";

// DuckDB's library, however the target names it: by its entry point, or by
// a driver path or name with "duckdb" in its file name.
bool IsDuckDb(const TargetConfig& target) {
  if (target.entrypoint && *target.entrypoint == "duckdb_adbc_init") return true;
  const std::string file = std::filesystem::path(target.driver).filename().string();
  return ascii::Lower(file).find("duckdb") != std::string::npos;
}

bool ConfinesExternalAccess(const TargetConfig& target) {
  return std::any_of(target.database_options.begin(), target.database_options.end(),
                     [](const corvane_protocol::WireOption& option) {
                       return option.key == kExternalAccess &&
                              option.value.kind() == corvane_protocol::JsonOptionValue::Kind::kString &&
                              ascii::EqualsIgnoringCase(option.value.text(), "false");
                     });
}

}  // namespace

std::vector<TargetReachWarning> target_reach_warnings(const Config& config) {
  std::vector<TargetReachWarning> warnings;
  for (const auto& [name, target] : config.targets) {
    if (!IsDuckDb(target) || ConfinesExternalAccess(target)) continue;
    warnings.push_back(TargetReachWarning{
        .target = name,
        .message = "a DuckDB target's SQL reads and writes any file the server can; set its "
                   "database option enable_external_access to false to confine it to its database",
    });
  }
  std::sort(
      warnings.begin(), warnings.end(),
      [](const TargetReachWarning& a, const TargetReachWarning& b) { return a.target < b.target; });
  return warnings;
}

}  // namespace corvane_server::config
