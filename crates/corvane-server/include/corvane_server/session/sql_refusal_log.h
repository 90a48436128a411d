// The warning of SQL that a target's driver refused as unauthorized.
//
// A confined connection refuses what would reach beyond its database (an
// ATTACH of another file, VACUUM INTO, loading an extension, ...) with
// ADBC_STATUS_UNAUTHORIZED and a message naming what it refused; DuckDB,
// with its external access off, with a "Permission Error: " of status
// internal that names the file. Such a try
// is the operator's business, so each is logged at warn: who tried
// ("principal" and "domain", as target_permissions names them), the
// "target", and what was refused (the driver's message, cut to
// kMaxRefusedBytes, in "refused"). A client that tries again and again is
// logged once per burst of its principal and target, the next line saying
// how many were left out ("suppressed"). The message is the driver's, and
// may quote the client's SQL; the log escapes every field, so it never
// reads as a line of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvane_server/backend/adbc_types.h"
#include "logging/burst_log.h"

namespace corvane_server::session {

inline constexpr std::string_view kSqlRefusedMessage = "SQL refused by the target";
inline constexpr size_t kMaxRefusedBytes = 512;
// How DuckDB's refusals begin.
inline constexpr std::string_view kPermissionErrorPrefix = "Permission Error: ";

class SqlRefusalLog {
 public:
  explicit SqlRefusalLog(logging::BurstClock now = logging::SteadyNow);

  // Logs `error` (or counts it, within its burst) when it is a refusal:
  // status unauthorized, or a permission error. Other errors are the
  // client's alone.
  void report(std::string_view principal_key, std::string_view target, const backend::AdbcError& error);

 private:
  logging::KeyedBurstLog log_;
};

}  // namespace corvane_server::session
