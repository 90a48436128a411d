// The `server` section: the HTTP listener, session lifetimes, timeouts, size
// limits, session quotas and the CORS origin. Every key has a default, so
// the section may be left out. Reading only fills the record; the checks on
// the values (positive, loopback, one origin) belong to validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane_server/config/server_defaults.h"
#include "corvane_server/config/listen_address.h"

namespace corvane_server::config {

// The address the HTTP listener binds by default; a failure to parse it is a
// programming error and aborts ("valid default address").
ListenAddress DefaultListenAddress();

struct ServerConfig {
  ListenAddress listen = DefaultListenAddress();
  uint64_t session_ttl_seconds = static_cast<uint64_t>(defaults::kSessionTtl.count());
  uint64_t session_reap_interval_seconds = 30;
  bool require_authentication = defaults::kRequireAuthentication;
  // Lets the plaintext HTTP listener bind outside loopback.
  bool allow_insecure_remote = false;
  uint64_t request_timeout_seconds = 300;
  uint64_t driver_operation_timeout_seconds =
      static_cast<uint64_t>(defaults::kDriverOperationTimeout.count());
  uint64_t shutdown_grace_seconds = 30;
  size_t max_request_body_bytes = 68157440;  // 65 MiB
  size_t max_bind_bytes = 67108864;          // 64 MiB
  size_t max_sessions = defaults::kMaxSessions;
  size_t max_sessions_per_principal = defaults::kMaxSessionsPerPrincipal;
  size_t max_statements_per_session = defaults::kMaxStatementsPerSession;
  size_t max_results_per_session = defaults::kMaxResultsPerSession;
  // One origin, although the key's name is plural.
  std::optional<std::string> cors_origins;
  std::optional<uint32_t> cors_max_age_seconds;
  // Result bytes read ahead of their readers, whole gateway.
  size_t max_read_ahead_bytes = defaults::kMaxReadAheadBytes;
  // The largest value a query may make or read, and one result row's.
  size_t max_value_bytes = defaults::kMaxValueBytes;
  // Bytes of requests being received at once, whole gateway; unset:
  // RequestMemoryBytes's default.
  std::optional<uint64_t> max_request_memory_bytes;
  // Bytes of spilled results and staged uploads, whole gateway; unset: a
  // part of the temporary folder's free space at start-up (hosting's
  // disk bound).
  std::optional<uint64_t> max_disk_bytes;

  // Every key at its default; the same as a value-initialised record.
  static ServerConfig Default() { return {}; }

  bool operator==(const ServerConfig&) const = default;
};

// The request budget: max_request_memory_bytes, or, unset,
// defaults::kRequestMemoryMessages messages of max_request_body_bytes.
uint64_t RequestMemoryBytes(const ServerConfig& server);

}  // namespace corvane_server::config
