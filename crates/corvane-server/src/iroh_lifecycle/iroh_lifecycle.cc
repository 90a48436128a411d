/*
 * Decides whom an Iroh connection acts as and ties a registered transport to the connection's
 * lifetime. The authentication policy turns the proved endpoint id into an AuthContext; opened
 * resolves that to a principal, registers the transport and stores its id as a claim, which closed
 * uses to close it and iroh_connection_id reads for a call. The principal map and public target
 * set are immutable and shared, so with_access_policy has to come before authentication_policy,
 * whose function keeps what it captured.
 */
#include "corvane_server/iroh_lifecycle/iroh_lifecycle.h"

#include <utility>

#include "logging/log.h"
#include "tazu_rpc/auth/identity/evidence_set.h"

namespace corvane_server::iroh_lifecycle {
namespace {

namespace identity = tazu_rpc::auth::identity;
using tazu_rpc::auth::AuthContext;

constexpr std::string_view kProvider = "iroh";

// The endpoint id the QUIC handshake proved: the key of the one verified,
// stable "iroh" subject.
tazu_rpc::Result<std::string> EndpointId(const identity::PeerEvidenceSet& evidence) {
  TAZU_ASSIGN_OR_RETURN(identity::PeerIdentity peer, evidence.unique_verified_subject(kProvider));
  if (!peer.subject_key())
    return tazu_rpc::errors::Fail("PermissionError", "Iroh endpoint identity is missing");
  return *peer.subject_key();
}

// The endpoint id stays in the "subject" claim even when the principal is a mapped name, so the
// key behind that name is not lost.
AuthContext EndpointContext(std::string domain, std::string principal, const std::string& endpoint_id) {
  AuthContext auth;
  auth.domain = std::move(domain);
  auth.principal = std::move(principal);
  auth.claims.emplace("subject", endpoint_id);
  auth.authenticated = true;
  return auth;
}

}  // namespace

IrohSessionLifecycle::IrohSessionLifecycle(std::shared_ptr<session::SessionManager> sessions)
    : sessions_(std::move(sessions)),
      principals_(std::make_shared<const Principals>()),
      public_targets_(std::make_shared<const std::set<std::string>>()) {}

IrohSessionLifecycle IrohSessionLifecycle::New(std::shared_ptr<session::SessionManager> sessions) {
  return IrohSessionLifecycle(std::move(sessions));
}

// Replaces the pointers instead of editing the shared data, so policy functions made earlier keep
// the old access rules.
IrohSessionLifecycle IrohSessionLifecycle::with_access_policy(
    Principals principals, const std::vector<std::string>& public_targets) && {
  principals_ = std::make_shared<const Principals>(std::move(principals));
  public_targets_ =
      std::make_shared<const std::set<std::string>>(public_targets.begin(), public_targets.end());
  return std::move(*this);
}

identity::PeerAuthenticateFn IrohSessionLifecycle::authentication_policy(bool require_authentication) const {
  // Captures the shared map and a plain bool, not this object, so the function may outlive it.
  return [principals = principals_, has_public_targets = !public_targets_->empty(),
          require_authentication](const identity::PeerEvidenceSet& evidence,
                                  const AuthContext& base) -> tazu_rpc::Result<AuthContext> {
    // Needed even for open access: evidence without a verified endpoint id fails here, before base
    // could be returned.
    TAZU_ASSIGN_OR_RETURN(std::string endpoint_id, EndpointId(evidence));
    // The mapping comes first, so public targets do not hide it. With "k1" mapped to "alice" and
    // one public target, "k1" becomes "alice" in domain "iroh", while an unmapped "k2" becomes
    // principal "k2" in the public key domain.
    if (auto mapped = principals->find(endpoint_id); mapped != principals->end()) {
      return EndpointContext("iroh", mapped->second, endpoint_id);
    }
    if (has_public_targets)
      return EndpointContext(std::string(session::kPublicKeyDomain), endpoint_id, endpoint_id);
    // A non-empty map is a requirement in itself: an unmapped endpoint is refused even when
    // require_authentication is false.
    if (!principals->empty() || require_authentication) {
      return tazu_rpc::errors::Fail("PermissionError", "Iroh endpoint is not authorized");
    }
    // Open access: nothing configured and nothing required.
    return base;
  };
}

tazu_rpc::Result<void> IrohSessionLifecycle::opened(tazu_rpc_iroh::ConnectionIdentity& connection) {
  TAZU_ASSIGN_OR_RETURN(std::string principal, sessions_->principal(connection.auth));
  // Stays empty when there are no public targets, and the transport is then registered without a
  // target list.
  std::optional<session::AllowedTargets> allowed;
  if (!public_targets_->empty()) {
    if (!connection.peer_evidence)
      return tazu_rpc::errors::Fail("PermissionError", "Iroh endpoint identity is missing");
    TAZU_ASSIGN_OR_RETURN(std::string endpoint_id, EndpointId(*connection.peer_evidence));
    // A mapped endpoint may also open the targets its principal is permitted.
    allowed = session::AllowedTargets{.targets = public_targets_,
                                      .authorizer_fallback = principals_->contains(endpoint_id)};
  }
  auto transport = sessions_->register_transport(std::move(principal), std::move(allowed));
  if (!transport)
    return tazu_rpc::errors::Fail("RuntimeError", "could not register transport connection");
  // Overwrites any claim already under this name, so closed acts on the transport registered here.
  // It is set last: a failed open leaves no new claim behind.
  connection.auth.claims.insert_or_assign(std::string(kIrohConnectionClaim), std::move(*transport));
  return {};
}

void IrohSessionLifecycle::closed(const tazu_rpc_iroh::ConnectionIdentity& connection) {
  auto claim = connection.auth.claims.find(std::string(kIrohConnectionClaim));
  if (claim == connection.auth.claims.end()) return;
  // There is no caller to return a failure to, so it is only logged.
  if (!sessions_->close_transport(claim->second)) {
    logging::Log(logging::Level::kError, "corvane_server::iroh_lifecycle",
                 "could not revoke disconnected Iroh sessions", {});
  }
}

tazu_rpc::admission::Standing IrohSessionLifecycle::standing(
    const tazu_rpc_iroh::ConnectionIdentity& connection) const {
  // The same notion as the sessions' share of callers without an identity.
  auto principal = sessions_->principal(connection.auth);
  // A failed principal lookup counts as unidentified instead of being reported as an error.
  if (!principal || session::SessionManager::unidentified(*principal))
    return tazu_rpc::admission::Standing::kUnidentified;
  return tazu_rpc::admission::Standing::kIdentified;
}

std::optional<std::string> iroh_connection_id(const tazu_rpc::server::CallContext& context) {
  // A claim is only as good as the evidence beside it: without the verified
  // endpoint of a QUIC handshake it may come from any authenticator.
  if (!context.peer_evidence() || !context.peer_evidence()->unique_verified_subject(kProvider))
    return std::nullopt;
  auto claim = context.auth().claims.find(std::string(kIrohConnectionClaim));
  if (claim == context.auth().claims.end()) return std::nullopt;
  return claim->second;
}

}  // namespace corvane_server::iroh_lifecycle
