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
// rejected"; a handshake the client ended with an alert about the server's
// certificate is "TCP client refused the server certificate" {alert}
// instead. Failures of the serve loop are its own to report.
//
// A connection may carry a watch (ConnectionWatch), shared with the
// listener loop, through which it reports to its admission place
// (tazu_rpc/admission/places.h) what it is doing, and which ends its waits
// on the peer:
//   - the PROXY v2 step and the TLS handshake are the handshake phase, under
//     its whole-phase deadline; identity resolution is the server's work;
//   - a wait for the first byte of a request is awaiting a request (the
//     first-request deadline before the first answer, the idle deadline
//     after it, none while the connection holds a session of its own,
//     server/connection_holds.h); the serve loop says where requests begin
//     and end (wire::ByteSource::BetweenRequests), never the bytes;
//   - any other wait for the peer's bytes is receiving a request, and a
//     wait for the peer to take answer bytes is sending an answer, each
//     ended by a window without progress;
//   - working on bytes that arrived is in a call: no peer deadline;
//   - a request, from its first byte, has the listener's whole-request and
//     head deadlines however it progresses (the serve loop says when the
//     head, its first message, is in: wire::ByteSource::HeadRead).
// A request that outlasts either is told so in band before the connection
// ends (wire/request_limits.h), as is one that declares more than
// `requests` lets it hold.
// A wait whose deadline has passed, or whose watch is woken (the
// connection gives way), ends the input as if the peer had closed it, or
// fails the write. Each ends quietly: the listener logs them once per burst.
// So are the rejection events above when the watch carries a `rejected`
// hook, and the serve loop's "terminating connection on error" with a
// `serve_failed` one.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"
#include "tazu_rpc/server/connection_holds.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/tcp/identity_options.h"
#include "tazu_rpc/tcp/identity_resolution.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"
#include "tazu_rpc/tcp/peer_watch.h"

namespace tazu_rpc::tcp {

inline constexpr std::string_view kTcpTarget = "tazu_rpc.tcp";
inline constexpr std::string_view kPlainRejectedMessage = "TCP connection identity rejected";
inline constexpr std::string_view kMutualTlsRejectedMessage = "TCP mutual-TLS identity rejected";
// The client ended the handshake with an alert about our certificate; the
// fix is on this side (renew it, or give the client its CA).
inline constexpr std::string_view kClientRefusedCertificateMessage =
    "TCP client refused the server certificate";

// Shared between a connection's thread and the listener loop.
struct ConnectionWatch {
  // Attached to the connection's place before its thread starts.
  std::shared_ptr<PeerWatch> peer;
  const std::shared_ptr<server::ConnectionHolds> holds = std::make_shared<server::ConnectionHolds>();
  // Logs a rejection before serving (message, error) in place of the
  // connection's own event; null logs it directly.
  std::function<void(std::string_view, const io::IoError&)> rejected;
  // Logs a client's refusal of the server's certificate (the alert's name)
  // in place of the connection's own event; null logs it directly.
  std::function<void(std::string_view alert)> client_refused;
  // Logs why the serve loop ended the connection on an error (its error
  // text) in place of the loop's own event; null leaves it to the loop.
  std::function<void(std::string_view)> serve_failed;
  // Moves the connection to its caller's share once its caller is known
  // (admission/share_step.h): its identity's when it authenticated as one
  // somebody configured, else that of the address a PROXY v2 preamble
  // asserted (`asserted`, as "a.b.c.d:port" or "[addr]:port"), else it
  // stays in its socket address's. False when it was refused (its
  // address's share stayed taken) or told to give way meanwhile: the
  // connection then ends unserved. Null moves nothing.
  std::function<bool(const auth::AuthContext& caller, const std::optional<std::string>& asserted)> caller_known;
};

// Reads and writes `socket_fd` (lent: the caller closes it). `options` may
// be null; `slots` is given with it. `watch` may be null (no deadlines).
// `requests` bounds what one request may hold.
void serve_plain_connection(const std::shared_ptr<const server::RpcServer>& server, int socket_fd,
                            const net::SocketAddress& peer, const TcpIdentityOptions* options,
                            const std::shared_ptr<ResolverSlots>& slots,
                            ConnectionWatch* watch = nullptr, const wire::RequestLimits& requests = {});

// Takes ownership of `socket_fd` and closes it before it returns.
void serve_mtls_connection(const std::shared_ptr<const server::RpcServer>& server, int socket_fd,
                           const net::SocketAddress& peer, const TcpIdentityOptions& options,
                           const std::shared_ptr<ResolverSlots>& slots, TcpMutualTlsConfig tls,
                           ConnectionWatch* watch = nullptr, const wire::RequestLimits& requests = {});

}  // namespace tazu_rpc::tcp
