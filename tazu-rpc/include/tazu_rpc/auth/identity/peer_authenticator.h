// The peer authenticator: a connection's evidence becomes its caller.
//
// A connection transport (mutual-TLS TCP, peer-to-peer) resolves its peer
// evidence into a PeerEvidenceSet and asks a PeerAuthenticateFn for the
// caller's AuthContext. The server gives the mutual-TLS TCP listener one made
// for the provider "spiffe".
#pragma once

#include <functional>
#include <string>

#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {

// (evidence, base context) to the caller's context. The base is the
// application authentication or the transport's default (anonymous). Safe to
// call concurrently from any thread.
using PeerAuthenticateFn =
    std::function<Result<AuthContext>(const PeerEvidenceSet& evidence, const AuthContext& base)>;

// An authenticator for `provider` that asks the evidence for its usable
// identity (PeerEvidenceSet::require_usable_provider; errors passed on
// unchanged) and answers domain `provider`, the identity's canonical
// principal, authenticated, and the claims "issuer", "subject_kind",
// "assurance", "evidence_source", "subject" and "peer_evidence_binding" (the
// binding digest over this provider alone, without an application context).
// The base context is not consulted.
PeerAuthenticateFn peer_identity_authenticator(std::string provider);

}  // namespace tazu_rpc::auth::identity
