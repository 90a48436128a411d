/*
 * Returns an authenticator that owns its provider name, takes that provider's usable identity from
 * the evidence and builds a fresh AuthContext from it, ignoring the base context.
 */
#include "tazu_rpc/auth/identity/peer_authenticator.h"

namespace tazu_rpc::auth::identity {

PeerAuthenticateFn peer_identity_authenticator(std::string provider) {
  return [provider = std::move(provider)](const PeerEvidenceSet& evidence,
                                          const AuthContext& /*base*/) -> Result<AuthContext> {
    TAZU_ASSIGN_OR_RETURN(PeerIdentity identity, evidence.require_usable_provider(provider));
    TAZU_ASSIGN_OR_RETURN(std::string principal, identity.canonical_principal());
    AuthContext context;
    context.domain = provider;
    context.principal = std::move(principal);
    context.authenticated = true;
    // canonical_principal() has already failed for an identity without a subject, so subject_key()
    // holds a value when it is dereferenced here.
    context.claims = {
        {"issuer", identity.issuer()},
        {"subject_kind", std::string(WireWord(identity.subject_kind()))},
        {"assurance", std::string(WireWord(identity.assurance()))},
        {"evidence_source", identity.evidence_source()},
        {"subject", *identity.subject_key()},
        {"peer_evidence_binding", evidence.binding_digest({provider})},
    };
    return context;
  };
}

}  // namespace tazu_rpc::auth::identity
