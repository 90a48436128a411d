// The Backend over the ADBC driver manager.
//
// open() loads the target's driver (ADBC 1.1.0, the default load flags, the
// target's entry point, never unloaded), merges the client's options with the
// target's under its policies, opens the database and the connection, runs
// the target's init statements (reading and discarding their results) and
// returns the connection. The first failure releases everything made so far,
// in reverse order of creation, and is returned: driver errors unchanged, a
// refused client option or an unconvertible server option as
// ADBC_STATUS_INVALID_ARGUMENT, a failing init-statement stream as
// ADBC_STATUS_INTERNAL with the Arrow error's text.
//
// The backend has no state; concurrent opens are independent. The returned
// connection keeps its database and driver alive and forwards every operation
// to the driver manager.
#pragma once

#include <memory>

#include "corvane_server/backend/backend.h"

namespace corvane_server::backend {

class DriverManagerBackend : public Backend {
 public:
  Result<BackendConnectionPtr> open(const config::TargetConfig& target, OptionList client_database_options,
                                    OptionList client_connection_options) override;
};

}  // namespace corvane_server::backend
