// Targets whose SQL reaches beyond their own database.
//
// `auth.target_permissions` decides which targets a principal opens; what
// that target's SQL can then reach is the driver's business. This tree's
// SQLite driver is confined to its database by the backend. DuckDB reads
// and writes any file the server may (read_text, COPY, ATTACH, extensions)
// unless its database option enable_external_access is "false": a target
// that leaves it on is worth a warning at `check` and at start-up.
#pragma once

#include <string>
#include <vector>

#include "corvane_server/config/config.h"

namespace corvane_server::config {

struct TargetReachWarning {
  std::string target;
  // What the target's SQL reaches and the option that confines it (without
  // the target's name).
  std::string message;
};

// In target-name order, so that the lines come out the same every time.
std::vector<TargetReachWarning> target_reach_warnings(const Config& config);

}  // namespace corvane_server::config
