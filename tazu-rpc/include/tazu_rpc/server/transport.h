// Transport reports: which kind of transport last served a request of a
// server, for handlers that adapt to it.
#pragma once

#include <cstdint>
#include <functional>

namespace tazu_rpc::server {

// Stored in one byte; the values are fixed.
enum class TransportKind : uint8_t {
  kPipe = 0,
  kHttp = 1,
  kUnix = 2,
  kTcp = 3,
};

// The byte a call context carries when no transport has reported yet.
inline constexpr uint8_t kNoTransportReported = 255;

// One capability flag, compared and stored as a byte.
struct TransportCapabilities {
  bool flag = false;
  bool operator==(const TransportCapabilities&) const = default;
};

// Told about each transport change (never about a repeated report). Runs with
// the server's notify lock held, so it must not report to the server itself.
using TransportListener = std::function<void(TransportKind, const TransportCapabilities&)>;

}  // namespace tazu_rpc::server
