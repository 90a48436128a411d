// Defaults of the `server` configuration keys that reach the session manager.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane_server::config::defaults {

// session_ttl_seconds
inline constexpr std::chrono::seconds kSessionTtl{3600};
// require_authentication
inline constexpr bool kRequireAuthentication = true;
// driver_operation_timeout_seconds (must be positive)
inline constexpr std::chrono::seconds kDriverOperationTimeout{270};
// The four session limits (all must be positive; per principal at most
// max_sessions).
inline constexpr uint64_t kMaxSessions = 1024;
inline constexpr uint64_t kMaxSessionsPerPrincipal = 32;
inline constexpr uint64_t kMaxStatementsPerSession = 64;
inline constexpr uint64_t kMaxResultsPerSession = 64;
// max_read_ahead_bytes: result bytes read ahead of their readers, whole
// gateway (zero: never read ahead).
inline constexpr uint64_t kMaxReadAheadBytes = uint64_t{512} << 20;
// max_value_bytes: the largest text or blob a query may make or read, and
// the text and blobs of one result row together. 64 MiB: what
// max_bind_bytes lets a client bind can be read back, and one value stays
// an eighth of the read-ahead budget.
inline constexpr uint64_t kMaxValueBytes = uint64_t{64} << 20;
// max_request_memory_bytes, unset: this many messages of
// max_request_body_bytes, so that each address's share of it (an eighth,
// tazu_rpc/admission/ledger.h) holds one message of the largest size and
// a principal's two.
inline constexpr uint64_t kRequestMemoryMessages = 8;
// max_disk_bytes, unset: this fraction of the temporary folder's free
// space at start-up.
inline constexpr uint64_t kDiskFreeSpaceDivisor = 4;

}  // namespace corvane_server::config::defaults
