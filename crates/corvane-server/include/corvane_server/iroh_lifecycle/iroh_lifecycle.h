// The gateway's rules for peers that reach it over QUIC: which endpoint ids
// it admits and under which principal, and the tie between every session
// opened over a QUIC connection and that connection.
//
//   - authentication_policy(): an endpoint id listed in `principals` runs as
//     that principal (domain "iroh"); with public targets, any other endpoint
//     runs as a principal of its own (domain "iroh-key", its endpoint id);
//     otherwise it is refused ("Iroh endpoint is not authorized"), except on
//     a gateway with neither a principal map nor required authentication,
//     where every peer keeps the server's base (anonymous) context.
//   - opened(): registers the connection with the session manager as a
//     transport, restricted to the public targets when there are any, and
//     records the transport id in the connection's claims under
//     "corvane.internal.iroh_connection".
//   - closed(): closes every session bound to that transport.
//   - standing(): a connection without a configured identity (a key of
//     domain "iroh-key", or an anonymous caller: SessionManager::
//     unidentified) never takes the place of one with a mapped key at the
//     connection limit, however many fresh keys dial.
//   - iroh_connection_id(): the transport id of a call's connection, which
//     open_connection binds the new session to.
//
// Immutable once built and shared by every connection task; both hooks may
// run concurrently for different connections.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_server/session/manager.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc_iroh/options.h"

namespace corvane_server::iroh_lifecycle {

// The claim under which a QUIC connection's transport id travels.
inline constexpr std::string_view kIrohConnectionClaim = "corvane.internal.iroh_connection";

class IrohSessionLifecycle : public tazu_rpc_iroh::IrohConnectionLifecycle {
 public:
  using Principals = std::unordered_map<std::string, std::string>;

  // No principal map and no public targets.
  static IrohSessionLifecycle New(std::shared_ptr<session::SessionManager> sessions);

  // Endpoint id (64 lowercase hexadecimal characters) to principal name, and
  // the targets any admitted endpoint may open (duplicates collapse).
  IrohSessionLifecycle with_access_policy(Principals principals,
                                          const std::vector<std::string>& public_targets) &&;

  // The peer policy for the server options. It captures the principal map
  // and whether public targets exist as they are now, so make it after
  // with_access_policy.
  tazu_rpc::auth::identity::PeerAuthenticateFn authentication_policy(bool require_authentication) const;

  // Refusals: the principal key's error ("authentication required"), the
  // evidence's error or "Iroh endpoint identity is missing" (with public
  // targets), and "RuntimeError" "could not register transport connection"
  // for any failure of the registration (a gateway shutting down).
  tazu_rpc::Result<void> opened(tazu_rpc_iroh::ConnectionIdentity& identity) override;
  // A failure to close the sessions is logged ("could not revoke
  // disconnected Iroh sessions", error) and goes no further.
  void closed(const tazu_rpc_iroh::ConnectionIdentity& identity) override;
  // kUnidentified for the callers the session manager counts as without a
  // configured identity, and for one it has no principal key for.
  tazu_rpc::admission::Standing standing(const tazu_rpc_iroh::ConnectionIdentity& identity) const override;

  const std::shared_ptr<const Principals>& principals() const { return principals_; }
  const std::shared_ptr<const std::set<std::string>>& public_targets() const {
    return public_targets_;
  }

 private:
  explicit IrohSessionLifecycle(std::shared_ptr<session::SessionManager> sessions);

  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<const Principals> principals_;
  std::shared_ptr<const std::set<std::string>> public_targets_;
};

// The transport id of the call's QUIC connection: the claim, trusted only
// beside the connection's verified "iroh" evidence (claims alone may come
// from any authenticator). Nothing for calls over HTTP or TCP.
std::optional<std::string> iroh_connection_id(const tazu_rpc::server::CallContext& context);

}  // namespace corvane_server::iroh_lifecycle
