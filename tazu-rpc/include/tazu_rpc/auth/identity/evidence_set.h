// PeerEvidenceSet: the results of all peer identity providers that ran for
// one connection or request.
//
// The transport builds it once, after every provider has answered; from
// then on it is immutable and shared by every call context of the
// connection (auth::SharedPeerEvidence). It tells which status each provider
// reported, which single verified subject a provider vouched for, and
// computes the binding digest that authenticators put into the claim
// "peer_evidence_binding".
//
// A subject is eligible for a provider when the identity's provider equals
// the name exactly, it has a subject key, and the subject is verified and
// stable. A provider that did not report has the status kOff.
//
// Provider names in messages are in quoted form: between double quotation
// marks, with `"` and `\` preceded by `\`, tab, CR and LF written \t, \r, \n,
// and any other control character as \u{hex}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {

class PeerEvidenceSet {
 public:
  // The empty set: no provider ran.
  PeerEvidenceSet() = default;

  // Takes the results in order, stopping at the first inconsistency
  // ("ValueError"):
  //   a provider reported twice          "duplicate peer identity provider"
  //   available without identities, or  "invalid peer identity provider result"
  //   identities with another status
  //   an identity of another provider    "peer identity provider mismatch"
  static Result<PeerEvidenceSet> New(std::vector<PeerIdentityResult> results);

  // Every identity of every result, in result order.
  const std::vector<PeerIdentity>& identities() const { return identities_; }
  // One status per provider that reported, by name.
  const std::map<std::string, PeerIdentityStatus>& statuses() const { return statuses_; }
  // The provider's status; kOff when it did not report.
  PeerIdentityStatus status(std::string_view provider) const;

  // The one eligible identity of `provider`, else "PermissionError"
  // "provider <quoted> did not produce one verified stable subject" (none)
  // or "provider <quoted> produced multiple verified stable subjects".
  Result<PeerIdentity> unique_verified_subject(std::string_view provider) const;

  // unique_verified_subject, unless the provider's status forbids it:
  //   kUnavailable, kPermissionDenied  "AuthUnavailableError" "peer identity
  //                                    provider <quoted> is unavailable",
  //                                    retry after 5 seconds
  //   kInvalid                         "PermissionError" "... rejected evidence",
  //                                    reason kInvalidCredential
  //   kUntrustedProxy                  "PermissionError" "... rejected its proxy
  //                                    boundary", reason kProxyRequired
  Result<PeerIdentity> require_usable_provider(std::string_view provider) const;

  // SHA-256, as 64 lowercase hexadecimal characters, over the evidence of
  // the named providers (sorted, repeats dropped) and, when given, the
  // application authentication. Every text is fed as an 8-byte big-endian
  // length and its bytes. Per provider: its name, its status word, then one
  // 14-text tuple per identity of it, tuples in ascending order (provider,
  // issuer, subject key or "", assurance, evidence source, transport,
  // subject kind, stability, "true"/"false" verified, "true"/"false"
  // capabilities verified, "", "", attributes and capabilities as compact
  // JSON). With an application context: "application_auth", its domain, its
  // principal. Evidence of other providers and the order of results do not
  // change it.
  std::string binding_digest(const std::vector<std::string>& providers,
                             const std::optional<AuthContext>& application = std::nullopt) const;

 private:
  std::vector<PeerIdentity> identities_;
  std::map<std::string, PeerIdentityStatus> statuses_;
};

// `name` in the quoted form described above.
std::string QuotedName(std::string_view name);

}  // namespace tazu_rpc::auth::identity
