// The Backend over the ADBC driver manager.
//
// open() loads the target's driver (ADBC 1.1.0, the default load flags, the
// target's entry point, never unloaded), merges the client's options with the
// target's under its policies, opens the connection on the database of that
// driver and merged database option set (opening the database when none is
// open), runs the target's init statements (reading and discarding their
// results) and returns the connection. The first failure releases everything
// made so far, in reverse order of creation, and is returned: driver errors
// unchanged but for a native stack trace, which the log gets instead; a
// refused client option or an unconvertible server option as
// ADBC_STATUS_INVALID_ARGUMENT, a failing init-statement stream as
// ADBC_STATUS_INTERNAL with the Arrow error's text; a DuckDB file that another
// option set holds open as ADBC_STATUS_INVALID_STATE.
//
// The connections of one driver and merged database option set share one
// driver database, released with the last of them (an in-memory DuckDB
// database stays private to its connection): see shared_databases.h. Opens
// run concurrently. The returned connection keeps its database and driver
// alive and forwards every operation to the driver manager.
#pragma once

#include <memory>

#include "corvane_server/backend/backend.h"

namespace corvane_server::backend {

class SharedDatabases;

// What a driver says it is, by the vendor name of its driver information.
enum class DriverKind { kDuckDb, kOther };

class DriverManagerBackend : public Backend {
 public:
  // `max_value_bytes`: the value bound of the connections of drivers that
  // take one (this tree's SQLite driver); 0 leaves each driver's own.
  explicit DriverManagerBackend(uint64_t max_value_bytes = 0);
  ~DriverManagerBackend() override;

  Result<BackendConnectionPtr> open(const config::TargetConfig& target, OptionList client_database_options,
                                    OptionList client_connection_options) override;

  // What the target's driver says it is, asked once per library: loads the
  // driver and, unless an open already learnt it, asks a connection of a
  // database made with no options at all (never the target's own, so no
  // file of the target is touched). Blocks as long as the driver takes.
  Result<DriverKind> driver_kind(const config::TargetConfig& target);

  // Driver databases open now (each shared by its connections); for tests.
  size_t open_databases() const;

 private:
  std::shared_ptr<SharedDatabases> databases_;
  const uint64_t max_value_bytes_;
};

}  // namespace corvane_server::backend
