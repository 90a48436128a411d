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
#pragma once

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

// Reads `read_fd` and writes `write_fd` (two handles of one socket, lent:
// the caller closes them). `options` may be null; `slots` is given with it.
void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int read_fd,
                            int write_fd, const net::SocketAddress& peer,
                            const TcpIdentityOptions* options,
                            const std::shared_ptr<ResolverSlots>& slots);

// Takes ownership of both handles and closes them before it returns.
void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int duplicate_fd,
                           int socket_fd, const net::SocketAddress& peer,
                           const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls);

}  // namespace tazu_rpc::tcp
