// The `serve sqlite` shorthand: one SQLite database file on a loopback
// address behind a bearer token kept in a file.
#pragma once

#include <filesystem>
#include <string>

#include "adbc/adbc.h"

namespace corvane_server::cli {

// "SQLite startup failed (" + the status name ("InvalidArguments", ...) +
// "); check the database and driver. ..." - the driver's message and
// details are left out.
std::string sqlite_startup_error(AdbcStatusCode status);

}  // namespace corvane_server::cli
