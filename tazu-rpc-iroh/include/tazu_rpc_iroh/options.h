// IrohServerOptions: how a peer-to-peer server identifies its peers, how
// long it waits for them, and how much it holds at once.
//
// A plain record, copied into every connection and stream task; the policy
// and the lifecycle are shared by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tazu_rpc/admission/standing.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/wire/request_limits.h"

namespace tazu_rpc_iroh {

// The identity of one QUIC connection: the caller's context and the shared
// evidence it was derived from (see IrohServer::connection_context).
using ConnectionIdentity = tazu_rpc::auth::ConnectionContext;

// How a connection stands at the connection bound when nothing tells
// otherwise: a caller no mechanism vouched for (anonymous) has no
// configured identity; any other caller has one.
inline tazu_rpc::admission::Standing DefaultStanding(const ConnectionIdentity& identity) {
  return identity.auth.authenticated ? tazu_rpc::admission::Standing::kIdentified
                                     : tazu_rpc::admission::Standing::kUnidentified;
}

// Told when a connection opens and when it closes; the gateway ties its
// sessions to the connection through it. Shared by every connection task,
// so both calls may run concurrently for different connections.
class IrohConnectionLifecycle {
 public:
  virtual ~IrohConnectionLifecycle() = default;
  // Before the connection's first stream. May add claims to `identity.auth`;
  // an error refuses the connection (the peer never sees its text).
  virtual tazu_rpc::Result<void> opened(ConnectionIdentity& identity) = 0;
  // Once, when a connection whose opened() succeeded ends.
  virtual void closed(const ConnectionIdentity& identity) = 0;
  // After opened() succeeded, before the connection takes a place: whether
  // its caller has a configured identity. At the bound a connection without
  // one may only take the place of another such connection. An application
  // that admits callers nobody configured under identities of their own
  // (which DefaultStanding counts as configured) says so here.
  virtual tazu_rpc::admission::Standing standing(const ConnectionIdentity& identity) const {
    return DefaultStanding(identity);
  }
};

// The largest count a limit may have.
inline constexpr uint64_t kMaxAdmissionPermits = (uint64_t{1} << 61) - 1;

struct IrohServerOptions {
  // Most concurrent connections from one remote endpoint id; absent: no
  // per-endpoint limit.
  std::optional<uint64_t> max_connections_per_endpoint;
  // Issuer of the peer identities built from the QUIC handshake.
  std::string issuer = "iroh";
  // The connection's context when no policy is set (anonymous by default).
  tazu_rpc::auth::AuthContext auth = tazu_rpc::auth::AuthContext::Anonymous();
  // Completing the QUIC handshake of one incoming connection.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // The peer opening its first bidirectional stream.
  std::chrono::nanoseconds first_stream_timeout = std::chrono::seconds(15);
  // A logical stream's wait for its next request after an answer; also the
  // longest a request or an answer may go without progress, when shorter
  // than the admission policy's window (IrohAdmission's StreamRules).
  std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(30);
  // A logical stream's wait, from its admission, for its first request to
  // begin; the request and the answer are then judged by their progress.
  std::chrono::nanoseconds first_request_timeout = std::chrono::seconds(30);
  // A request on a stream, from its first byte, however it progresses:
  // the whole request (as HTTP's request timeout) and its head, its first
  // message.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds request_head_timeout = std::chrono::seconds(10);
  // What one request on a stream may hold (wire/request_limits.h).
  uint64_t max_request_bytes = tazu_rpc::wire::kDefaultMaxRequestBytes;
  // Where the requests of each stream's caller count together with its
  // others (wire::RequestLimits::ledger); null: nowhere.
  std::shared_ptr<tazu_rpc::admission::Ledger> ledger;
  // How long a closing connection waits for its stream tasks.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(10);
  // Maps a connection's evidence and `auth` to the caller's context.
  std::shared_ptr<const tazu_rpc::auth::identity::PeerAuthenticateFn> policy;
  std::shared_ptr<IrohConnectionLifecycle> lifecycle;
  // Handshakes in progress at once.
  uint64_t max_pending_handshakes = 64;
  // Established connections at once.
  uint64_t max_active_connections = 256;
  // Logical streams at once, over all connections.
  uint64_t max_active_streams = 1024;
  // Logical streams at once on one connection.
  uint64_t max_streams_per_connection = 32;

  static IrohServerOptions Default() { return {}; }

  // Set (replacing) the policy or the lifecycle.
  IrohServerOptions with_policy(tazu_rpc::auth::identity::PeerAuthenticateFn policy) &&;
  IrohServerOptions with_lifecycle(std::shared_ptr<IrohConnectionLifecycle> lifecycle) &&;

  // Fails with "ValueError" "Iroh issuer, timeouts, and admission limits
  // must be positive" when the issuer is empty, a duration is not positive,
  // a limit (the request bytes among them) is 0 (the per-endpoint one when present) or a limit exceeds
  // kMaxAdmissionPermits. The issuer's characters are checked where
  // identities are built.
  tazu_rpc::Result<void> validate() const;
};

}  // namespace tazu_rpc_iroh
