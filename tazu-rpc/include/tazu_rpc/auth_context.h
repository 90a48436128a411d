// What the RPC core carries of a caller's authentication.
//
// The core never authenticates anybody: transports hand it an AuthContext
// that their authenticators produced, and the core copies it into every
// call's context and dispatch description, reads it and never changes it.
// The transport-level peer evidence of a connection travels beside it as an
// opaque shared handle; the core reads nothing of its content.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {
// The peer evidence of one connection or request (verified certificates,
// endpoint keys, proxy assertions). Defined by the authentication code.
class PeerEvidenceSet;
}  // namespace tazu_rpc::auth::identity

namespace tazu_rpc::server {
class ConnectionHolds;
class CallClientWatch;
}  // namespace tazu_rpc::server

namespace tazu_rpc::auth {

struct AuthContext {
  // Which mechanism vouched for the caller; empty for an anonymous caller.
  std::string domain;
  // The caller's identity within its domain; empty for an anonymous caller.
  std::string principal;
  // Extra facts the authenticator attached, sorted by key.
  std::map<std::string, std::string> claims;
  // True when a mechanism vouched for the caller.
  bool authenticated = false;

  // The unauthenticated caller: empty domain and principal, no claims.
  static AuthContext Anonymous() { return {}; }

  // Succeeds when a mechanism vouched for the caller, whatever its principal;
  // otherwise "PermissionError" "authentication required" with no reason.
  Result<void> require_authenticated() const;

  bool operator==(const AuthContext&) const = default;
};

// Shared handle on a connection's peer evidence; may be null when the
// transport collected none.
using SharedPeerEvidence = std::shared_ptr<const identity::PeerEvidenceSet>;

// The authentication a stream transport established once for a connection;
// the serve loop builds each call's context from it.
struct ConnectionContext {
  AuthContext auth;
  SharedPeerEvidence peer_evidence;
  // What the services keep open for this connection
  // (server/connection_holds.h); null when the transport does not ask.
  std::shared_ptr<server::ConnectionHolds> holds = nullptr;
  // The connection's socket, for each call's cancellation to trip when its
  // client ends (server/client_end_watch.h); null when the transport does
  // not watch.
  std::shared_ptr<server::CallClientWatch> client_watch = nullptr;
};

}  // namespace tazu_rpc::auth
