// SPIFFE IDs: the identity a workload proves with an X.509-SVID.
//
// The mutual-TLS TCP path checks the URI of a verified client certificate
// with validate_spiffe_id and, when it passes, describes the peer with
// spiffe_peer_identity; the configuration checks its trust domains with
// valid_trust_domain.
//
// A SPIFFE ID here is "spiffe://", a trust domain, and a workload path of
// one or more "/"-separated segments: 1 to 2048 bytes of printable ASCII
// without "%"; the trust domain 1 to 255 bytes of a-z, 0-9, "-", "." and "_",
// beginning and ending with a letter or digit; each path segment non-empty,
// neither "." nor "..", of ASCII letters, digits, "-", "." and "_".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::spiffe_proxy {

bool valid_trust_domain(std::string_view text);

// The member of `allowed_trust_domains` that `spiffe_id` names, or the first
// rule it breaks, as "ValueError":
//   "invalid SPIFFE ID size or encoding"       length, bytes, "%", scheme
//   "SPIFFE ID requires a workload path"       no "/" after the domain
//   "SPIFFE trust domain is invalid or not allowed"
//   "SPIFFE path is not canonical"
Result<std::string> validate_spiffe_id(std::string_view spiffe_id,
                                       const std::set<std::string>& allowed_trust_domains);

// The "spiffe" identity of a mutual-TLS connection: evidence source
// "direct_tls", assurance cryptographic_peer, issuer "spiffe://" + the trust
// domain validate_spiffe_id returned, transport "tcp", a verified stable
// workload subject holding the ID as presented, and the connection's
// addresses. Wrap it with PeerIdentityResult::Available.
Result<identity::PeerIdentity> spiffe_peer_identity(std::string_view spiffe_id,
                                                    std::string_view trust_domain,
                                                    std::optional<std::string> source_address,
                                                    std::optional<std::string> proxy_address);

}  // namespace tazu_rpc::auth::spiffe_proxy
