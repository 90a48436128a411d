// The `serve sqlite` shorthand: one SQLite database file on a loopback
// address behind a bearer token kept in a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "adbc/adbc.h"

namespace corvane_server::cli {

// "SQLite startup failed (" + the status name ("InvalidArguments", ...) +
// "); check the database and driver. ", the driver manager's `reason` (its
// message; vendor code and details are left out) and what makes the driver
// found: scripts/serve, ADBC_DRIVER_PATH or --driver.
std::string sqlite_startup_error(AdbcStatusCode status, std::string_view reason);

}  // namespace corvane_server::cli
