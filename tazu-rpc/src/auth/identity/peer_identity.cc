/*
 * Holds what is known about a peer, along with the fixed words for its enums. An identity starts
 * from New with its four required strings and is refined by with_ methods that consume the old
 * object and hand back the changed one. canonical_principal() then folds provider, issuer and
 * subject into one string. Attribute maps are immutable and held by shared pointer, so copies of
 * an identity can share them.
 */
#include "tazu_rpc/auth/identity/peer_identity.h"

#include <nlohmann/json.hpp>

#include "auth/identity/json_limits.h"
#include "tazu_rpc/crypto/digest.h"

namespace tazu_rpc::auth::identity {
namespace {

// One empty map serves all identities, so attributes_ and capabilities_ start non-null and the
// accessors can dereference them without a check.
const SharedJsonMap& EmptyJsonMap() {
  static const SharedJsonMap empty = std::make_shared<const JsonMap>();
  return empty;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Leaves the RFC 3986 unreserved characters alone and writes each other byte as % and two
// upper-case digits: "a b/c" becomes "a%20b%2Fc". Since '/' is encoded, it can separate the parts
// of a principal.
void AppendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

}  // namespace

// The WireWord switches have no default, which lets the compiler warn about an enumerator without
// a word. The return after each switch is reached only by a value outside the enum's named ones.
std::string_view WireWord(PeerSubjectKind kind) {
  switch (kind) {
    case PeerSubjectKind::kUser: return "user";
    case PeerSubjectKind::kTaggedNode: return "tagged_node";
    case PeerSubjectKind::kWorkload: return "workload";
    case PeerSubjectKind::kEndpoint: return "endpoint";
    case PeerSubjectKind::kUnknown: return "unknown";
  }
  return "unknown";
}

std::string_view WireWord(PeerAssurance assurance) {
  switch (assurance) {
    case PeerAssurance::kCryptographicPeer: return "cryptographic_peer";
    case PeerAssurance::kLocalDaemon: return "local_daemon";
    case PeerAssurance::kConfiguredProxy: return "configured_proxy";
  }
  return "cryptographic_peer";
}

std::string_view WireWord(SubjectStability stability) {
  switch (stability) {
    case SubjectStability::kStable: return "stable";
    case SubjectStability::kLogin: return "login";
    case SubjectStability::kNone: return "none";
  }
  return "none";
}

std::string_view WireWord(PeerIdentityStatus status) {
  switch (status) {
    case PeerIdentityStatus::kOff: return "off";
    case PeerIdentityStatus::kNotApplicable: return "not_applicable";
    case PeerIdentityStatus::kAvailable: return "available";
    case PeerIdentityStatus::kUnavailable: return "unavailable";
    case PeerIdentityStatus::kPermissionDenied: return "permission_denied";
    case PeerIdentityStatus::kNoMatch: return "no_match";
    case PeerIdentityStatus::kInvalid: return "invalid";
    case PeerIdentityStatus::kUntrustedProxy: return "untrusted_proxy";
  }
  return "off";
}

PeerIdentity::PeerIdentity() : attributes_(EmptyJsonMap()), capabilities_(EmptyJsonMap()) {}

const JsonMap& PeerIdentity::attributes() const { return *attributes_; }
const JsonMap& PeerIdentity::capabilities() const { return *capabilities_; }

// Sets no subject; with_subject or with_verified_subject must add one before canonical_principal()
// can succeed.
Result<PeerIdentity> PeerIdentity::New(std::string_view provider, std::string_view evidence_source,
                                       PeerAssurance assurance, std::string_view issuer,
                                       std::string_view transport) {
  if (provider.empty() || evidence_source.empty() || issuer.empty() || transport.empty()) {
    return errors::Fail("ValueError", "provider, evidence_source, issuer, and transport are required");
  }
  PeerIdentity identity;
  identity.provider_ = provider;
  identity.evidence_source_ = evidence_source;
  identity.assurance_ = assurance;
  identity.issuer_ = issuer;
  identity.transport_ = transport;
  return identity;
}

Result<PeerIdentity> PeerIdentity::with_subject(PeerSubjectKind kind, std::string_view subject_key,
                                                SubjectStability stability, bool verified) && {
  // Checked before the first write, so a refused key leaves the identity as it was and an empty
  // key is not stored.
  if (subject_key.empty()) return errors::Fail("ValueError", "peer subject key must not be empty");
  subject_kind_ = kind;
  subject_key_ = std::string(subject_key);
  subject_stability_ = stability;
  subject_verified_ = verified;
  return std::move(*this);
}

Result<PeerIdentity> PeerIdentity::with_verified_subject(PeerSubjectKind kind,
                                                         std::string_view subject_key) && {
  return std::move(*this).with_subject(kind, subject_key, SubjectStability::kStable, true);
}

PeerIdentity PeerIdentity::with_peer_details(std::optional<std::string> source_address,
                                             std::optional<std::string> proxy_address) && {
  source_address_ = std::move(source_address);
  proxy_address_ = std::move(proxy_address);
  return std::move(*this);
}

Result<PeerIdentity> PeerIdentity::with_attributes(JsonMap attributes) && {
  // The check must precede the move, which gives up the contents of `attributes`. The new map
  // replaces the old one whole, with no merging of keys.
  TAZU_RETURN_NOT_OK(internal::CheckJsonMap(attributes, "peer attributes"));
  attributes_ = std::make_shared<const JsonMap>(std::move(attributes));
  return std::move(*this);
}

// Provider iroh, issuer "my org" and subject "a/b" yield "peer/iroh/my%20org/a%2Fb". Changing this
// format changes the principal of existing peers.
Result<std::string> PeerIdentity::canonical_principal() const {
  if (!subject_key_) {
    return errors::Fail("ValueError", "subjectless evidence has no canonical principal");
  }
  std::string out = "peer/";
  AppendPercentEncoded(out, provider_);
  out += '/';
  AppendPercentEncoded(out, issuer_);
  out += '/';
  AppendPercentEncoded(out, *subject_key_);
  return out;
}

// Serves the outcomes that have no identity; the vector in the result is empty but not null.
Result<PeerIdentityResult> PeerIdentityResult::New(std::string_view provider, PeerIdentityStatus status) {
  if (status == PeerIdentityStatus::kAvailable) {
    return errors::Fail("ValueError", "available peer identity result requires an identity");
  }
  bool safe = !provider.empty();
  for (const char c : provider) {
    // AppendPercentEncoded leaves all of these characters as they are, so an accepted name reads
    // the same inside a principal.
    safe = safe && (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_');
  }
  if (!safe) {
    return errors::Fail("ValueError", "peer identity provider must be a non-empty safe identifier");
  }
  return PeerIdentityResult{std::string(provider), status,
                            std::make_shared<const std::vector<PeerIdentity>>()};
}

PeerIdentityResult PeerIdentityResult::Available(PeerIdentity identity) {
  std::string provider = identity.provider();
  return PeerIdentityResult{std::move(provider), PeerIdentityStatus::kAvailable,
                            std::make_shared<const std::vector<PeerIdentity>>(1, std::move(identity))};
}

// Gives 64 lower-case digits, the one spelling that iroh_peer_identity accepts.
std::string endpoint_id_hex(const std::array<uint8_t, 32>& endpoint_id) {
  return tazu_rpc::crypto::LowerHex(endpoint_id.data(), endpoint_id.size());
}

// Accepts the token characters that HTTP allows in a field name; space, colon and non-ASCII bytes
// are refused.
bool is_http_field_name(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  for (const char c : text) {
    if (!IsAsciiAlnum(c) && kPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace tazu_rpc::auth::identity
