// Targets whose SQL reaches beyond their own database or their share.
//
// `auth.target_permissions` decides which targets a principal opens; what
// that target's SQL can then reach is the driver's business. This tree's
// SQLite driver is confined to its database by the backend. DuckDB is
// confined by its own database options, which DuckDB's guidance for
// untrusted SQL names: without enable_external_access "false" its SQL reads
// and writes any file the server may (read_text, COPY, ATTACH, extensions);
// without lock_configuration "true" a client changes the database's settings
// for every session of it (SET threads = 2000 starts that many threads);
// without threads and memory_limit (or max_memory) its queries take a thread
// per core and most of the machine's memory. A DuckDB target that leaves one
// of them out gets a warning for each at `check` and at start-up.
#pragma once

#include <map>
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

// Whether a target's driver said it is DuckDB, by target name. Start-up asks
// each target's driver (DriverManagerBackend::driver_kind); `check` opens no
// database and knows none.
using DuckDbTargets = std::map<std::string, bool>;

// In target-name order, then in the order of the options above, so that the
// lines come out the same every time. A target in `known` is DuckDB as the
// map says; any other when its entrypoint is "duckdb_adbc_init" or its
// driver's file name holds "duckdb" (in any case).
std::vector<TargetReachWarning> target_reach_warnings(const Config& config,
                                                      const DuckDbTargets& known = {});

}  // namespace corvane_server::config
