// Peer identities: facts about a connection that identify its caller.
//
// Besides application credentials, a caller can be identified by what its
// connection proves: a verified client certificate (a SPIFFE workload), an
// endpoint key proven in a QUIC handshake, an identity a trusted proxy
// asserts. A peer identity provider turns a PeerResolutionContext (see
// resolution_context.h) into a PeerIdentityResult; an available result
// carries one or more PeerIdentity records. The results of all providers of a
// connection or request form its PeerEvidenceSet (evidence_set.h).
//
// All records are immutable once built and safe to share between threads.
// Builder steps take the record by value and return it, or an RpcError
// ("ValueError", no authentication reason) that consumes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {

class PeerResolutionContext;

// Words of the enumerations, in index order, as they appear in claims and
// in the binding digest.
enum class PeerSubjectKind : uint8_t { kUser, kTaggedNode, kWorkload, kEndpoint, kUnknown };
enum class PeerAssurance : uint8_t { kCryptographicPeer, kLocalDaemon, kConfiguredProxy };
enum class SubjectStability : uint8_t { kStable, kLogin, kNone };
enum class PeerIdentityStatus : uint8_t {
  kOff,
  kNotApplicable,
  kAvailable,
  kUnavailable,
  kPermissionDenied,
  kNoMatch,
  kInvalid,
  kUntrustedProxy,
};

// "user", "tagged_node", "workload", "endpoint", "unknown".
std::string_view WireWord(PeerSubjectKind kind);
// "cryptographic_peer", "local_daemon", "configured_proxy".
std::string_view WireWord(PeerAssurance assurance);
// "stable", "login", "none".
std::string_view WireWord(SubjectStability stability);
// "off", "not_applicable", "available", "unavailable", "permission_denied",
// "no_match", "invalid", "untrusted_proxy".
std::string_view WireWord(PeerIdentityStatus status);

// Free-form JSON facts by name. Maps given to the builders are checked
// against these limits: nesting at most 16 levels below the map, at most
// 4095 values in all, at most 65,536 bytes of keys and string values and at
// most 65,536 bytes once written as compact JSON; strings must be UTF-8.
using JsonMap = std::map<std::string, nlohmann::json>;
using SharedJsonMap = std::shared_ptr<const JsonMap>;

// One piece of evidence about a peer.
class PeerIdentity {
 public:
  // Fails with "provider, evidence_source, issuer, and transport are
  // required" when any of the four texts is empty. No subject, no details,
  // empty attributes and capabilities, nothing verified.
  static Result<PeerIdentity> New(std::string_view provider, std::string_view evidence_source,
                                  PeerAssurance assurance, std::string_view issuer,
                                  std::string_view transport);

  // Sets the subject; fails with "peer subject key must not be empty".
  Result<PeerIdentity> with_subject(PeerSubjectKind kind, std::string_view subject_key,
                                    SubjectStability stability, bool verified) &&;
  // with_subject(kind, subject_key, kStable, true).
  Result<PeerIdentity> with_verified_subject(PeerSubjectKind kind, std::string_view subject_key) &&;
  // Where the subject connected from, and the proxy that relayed the evidence.
  PeerIdentity with_peer_details(std::optional<std::string> source_address,
                                 std::optional<std::string> proxy_address) &&;
  // Replaces the attributes after checking them under the label
  // "peer attributes".
  Result<PeerIdentity> with_attributes(JsonMap attributes) &&;

  // "peer/" + encode(provider) + "/" + encode(issuer) + "/" +
  // encode(subject_key), where encode keeps A-Z, a-z, 0-9, "-", ".", "_" and
  // "~" and writes every other byte as "%" and two uppercase hexadecimal
  // digits. Fails with "subjectless evidence has no canonical principal".
  Result<std::string> canonical_principal() const;

  // The subject the evidence names (a SPIFFE ID, an endpoint id).
  const std::optional<std::string>& subject_key() const { return subject_key_; }
  const std::optional<std::string>& source_address() const { return source_address_; }
  const std::optional<std::string>& proxy_address() const { return proxy_address_; }
  // The provider that produced the evidence ("spiffe", "iroh").
  const std::string& provider() const { return provider_; }
  // How it was obtained ("direct_tls", "proxy_protocol_v2", ...).
  const std::string& evidence_source() const { return evidence_source_; }
  // Who vouches for the subject.
  const std::string& issuer() const { return issuer_; }
  // The transport it arrived on ("tcp", ...).
  const std::string& transport() const { return transport_; }
  const JsonMap& attributes() const;
  // Nothing in this system fills the capabilities or verifies them.
  const JsonMap& capabilities() const;
  PeerSubjectKind subject_kind() const { return subject_kind_; }
  PeerAssurance assurance() const { return assurance_; }
  SubjectStability subject_stability() const { return subject_stability_; }
  bool subject_verified() const { return subject_verified_; }
  bool capabilities_verified() const { return capabilities_verified_; }

 private:
  PeerIdentity();

  std::optional<std::string> subject_key_;
  std::optional<std::string> source_address_;
  std::optional<std::string> proxy_address_;
  std::string provider_;
  std::string evidence_source_;
  std::string issuer_;
  std::string transport_;
  SharedJsonMap attributes_;
  SharedJsonMap capabilities_;
  PeerSubjectKind subject_kind_ = PeerSubjectKind::kUnknown;
  PeerAssurance assurance_ = PeerAssurance::kCryptographicPeer;
  SubjectStability subject_stability_ = SubjectStability::kNone;
  bool subject_verified_ = false;
  bool capabilities_verified_ = false;
};

// The outcome of one provider. Its identities are non-empty exactly when the
// status is kAvailable; the factories keep that rule, and PeerEvidenceSet
// refuses a result that breaks it.
struct PeerIdentityResult {
  std::string provider;
  PeerIdentityStatus status = PeerIdentityStatus::kOff;
  std::shared_ptr<const std::vector<PeerIdentity>> identities;

  // A result without identities. Fails with "available peer identity result
  // requires an identity" for kAvailable (checked first), and with "peer
  // identity provider must be a non-empty safe identifier" unless the name
  // is ASCII letters, digits, "-", "." and "_".
  static Result<PeerIdentityResult> New(std::string_view provider, PeerIdentityStatus status);
  // kAvailable with `identity` as the only element, under its provider.
  static PeerIdentityResult Available(PeerIdentity identity);
};

// A provider: a name and a callback that may be called concurrently from
// any thread, for several connections at once.
using PeerIdentityResolveFn =
    std::function<Result<PeerIdentityResult>(const PeerResolutionContext& context)>;
struct PeerIdentityProvider {
  std::string name;
  PeerIdentityResolveFn resolve;
};

// 64 lowercase hexadecimal characters, two per byte, high nibble first.
std::string endpoint_id_hex(const std::array<uint8_t, 32>& endpoint_id);

// True when `text` is not empty and every byte is an HTTP token character:
// an ASCII letter or digit, or one of ! # $ % & ' * + - . ^ _ ` | ~.
bool is_http_field_name(std::string_view text);

}  // namespace tazu_rpc::auth::identity
