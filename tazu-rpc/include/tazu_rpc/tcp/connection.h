// One accepted TCP connection, on its own thread: settle who the peer is,
// then serve request streams on it until the peer goes away or the listener
// shuts the socket down.
//
// Plain: the PROXY v2 step and identity resolution when identity options
// are given, the anonymous caller otherwise. Mutual TLS: the PROXY v2 step
// and the handshake within one deadline, a verified client certificate that
// is an allowed X.509-SVID, its "spiffe" identity, and identity resolution.
//
// A connection refused before serving is closed without a byte written and
// logged once at warn (target "tazu_rpc.tcp") with its `error_kind` only:
// "TCP connection identity rejected" (plain) or "TCP mutual-TLS identity
// rejected". Failures of the serve loop are its own to report.
//
// A plain connection may carry a first-request budget (connection_limits.h):
// until its first answer is written, every read waits no longer than the
// time left, and once it is gone the connection ends as if the peer had
// closed it (quietly: a flood of silent peers is logged by the listener,
// once per burst).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/identity_resolution.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace tazu_rpc::tcp {

inline constexpr std::string_view kTcpTarget = "tazu_rpc.tcp";
inline constexpr std::string_view kPlainRejectedMessage = "TCP connection identity rejected";
inline constexpr std::string_view kMutualTlsRejectedMessage = "TCP mutual-TLS identity rejected";

// Shared between a plain connection's thread and the listener loop, which
// makes room at its bound by shedding connections not yet answered.
struct FirstRequestBudget {
  FirstRequestBudget(std::chrono::steady_clock::time_point accepted, std::chrono::nanoseconds timeout)
      : accepted_at(accepted),
        deadline(accepted + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)) {}
  const std::chrono::steady_clock::time_point accepted_at;
  const std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> heard{false};     // a first byte of a request was read
  std::atomic<bool> answered{false};  // a first byte of an answer was written
  std::atomic<bool> elapsed{false};   // the deadline ended the connection
};

// Reads `read_fd` and writes `write_fd` (two handles of one socket, lent:
// the caller closes them). `options` may be null; `slots` is given with it.
// `budget` may be null (no deadline).
void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int read_fd,
                            int write_fd, const net::SocketAddress& peer,
                            const TcpIdentityOptions* options, const std::shared_ptr<ResolverSlots>& slots,
                            FirstRequestBudget* budget = nullptr);

// Takes ownership of both handles and closes them before it returns.
void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int duplicate_fd,
                           int socket_fd, const net::SocketAddress& peer,
                           const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls);

}  // namespace tazu_rpc::tcp
