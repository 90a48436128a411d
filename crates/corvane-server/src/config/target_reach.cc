/*
 * Lists warnings for DuckDB targets whose options leave their SQL free to reach the server's
 * files, settings, threads or memory. target_reach_warnings walks the targets in name order,
 * decides which are DuckDB, and runs the kConfinements table over them, adding a warning for a
 * rule that does not hold. It refuses nothing: a DuckDB target with no database options yields
 * four warnings.
 */
#include "corvane_server/config/target_reach.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "ascii/case.h"

namespace corvane_server::config {
namespace {

// DuckDB's library by how the target names it: by its entry point, or by a
// driver path or name with "duckdb" in its file name.
bool NamesDuckDb(const TargetConfig& target) {
  if (target.entrypoint && *target.entrypoint == "duckdb_adbc_init") return true;
  // Directories do not count: "/opt/duckdb/libx.so" is not matched, while "/opt/libDuckDB.so" is.
  const std::string file = std::filesystem::path(target.driver).filename().string();
  return ascii::Lower(file).find("duckdb") != std::string::npos;
}

const corvane_protocol::WireOption* FindOption(const TargetConfig& target,
                                               std::initializer_list<std::string_view> keys) {
  // The first match in configuration order wins. The returned pointer refers into target, so it
  // must not outlive it.
  for (const corvane_protocol::WireOption& option : target.database_options) {
    for (std::string_view key : keys) {
      if (ascii::EqualsIgnoringCase(option.key, key)) return &option;
    }
  }
  return nullptr;
}

// The option is the text `word` (in any case).
bool SetTo(const TargetConfig& target, std::string_view key, std::string_view word) {
  const corvane_protocol::WireOption* option = FindOption(target, {key});
  // An option whose value is not a string counts as not set to the word, so the warning stays.
  return option != nullptr && option->value.kind() == corvane_protocol::JsonOptionValue::Kind::kString &&
         ascii::EqualsIgnoringCase(option->value.text(), word);
}

struct Confinement {
  bool (*holds)(const TargetConfig&);
  std::string_view message;
};

constexpr Confinement kConfinements[] = {
    {[](const TargetConfig& t) { return SetTo(t, "enable_external_access", "false"); },
     "a DuckDB target's SQL reads and writes any file the server can; set its database option "
     "enable_external_access to false to confine it to its database"},
    {[](const TargetConfig& t) { return SetTo(t, "lock_configuration", "true"); },
     "a DuckDB target's clients change its settings for every session of it (SET threads, "
     "memory_limit, enable_profiling); set its database option lock_configuration to true"},
    {[](const TargetConfig& t) {
       // Either name of the setting will do, and its value is not looked at.
       return FindOption(t, {"threads", "worker_threads"}) != nullptr;
     },
     "a DuckDB target's queries take a thread for every core of the machine; set its database "
     "option threads to bound them"},
    {[](const TargetConfig& t) {
       return FindOption(t, {"memory_limit", "max_memory"}) != nullptr;
     },
     "a DuckDB target's queries take up to 80% of the machine's memory; set its database option "
     "memory_limit to bound them"},
};

}  // namespace

std::vector<TargetReachWarning> target_reach_warnings(const Config& config, const DuckDbTargets& known) {
  std::vector<std::string> names;
  for (const auto& [name, target] : config.targets) names.push_back(name);
  // Sorting gives the warnings a stable order whatever order the map yields.
  std::sort(names.begin(), names.end());
  std::vector<TargetReachWarning> warnings;
  for (const std::string& name : names) {
    const TargetConfig& target = config.targets.at(name);
    const auto said = known.find(name);
    // An entry in known wins over the guess from the driver's name, both ways: a false there
    // silences a target whose driver is called duckdb.
    if (!(said != known.end() ? said->second : NamesDuckDb(target))) continue;
    for (const Confinement& confinement : kConfinements) {
      if (confinement.holds(target)) continue;
      warnings.push_back(TargetReachWarning{.target = name, .message = std::string(confinement.message)});
    }
  }
  return warnings;
}

}  // namespace corvane_server::config
