/*
 * Checks SPIFFE IDs against a set of allowed trust domains and builds peer identities from them.
 * validate_spiffe_id works from the outside in: size and bytes, then the trust domain, then the
 * path, stopping at the first failure. spiffe_peer_identity is a separate step that does not call
 * the validator, so callers need to validate the ID first and pass the trust domain it returned.
 */
#include "tazu_rpc/auth/spiffe_proxy.h"

namespace tazu_rpc::auth::spiffe_proxy {
namespace {

constexpr std::string_view kScheme = "spiffe://";
constexpr size_t kMaxIdBytes = 2048;
constexpr size_t kMaxTrustDomainBytes = 255;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsPathChar(char c) {
  return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// Accepts one or more non-empty segments, none of them a dot segment. For "/a//b" the first
// segment is "a"; the search then restarts at index 3, finds a slash there, and the empty segment
// is refused.
bool IsCanonicalPath(std::string_view path) {
  // `path` starts with "/".
  if (path.size() <= 1 || path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      if (!IsPathChar(c)) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// Letters must be lowercase and both ends alphanumeric, so "a.b-c" passes while "-a" and "A" fail.
// Nothing is normalised; other spellings are refused.
bool valid_trust_domain(std::string_view text) {
  if (text.empty() || text.size() > kMaxTrustDomainBytes) return false;
  if (!IsLowerAlnum(text.front()) || !IsLowerAlnum(text.back())) return false;
  for (const char c : text) {
    if (!IsLowerAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<std::string> validate_spiffe_id(std::string_view spiffe_id,
                                       const std::set<std::string>& allowed_trust_domains) {
  bool encoding_ok = !spiffe_id.empty() && spiffe_id.size() <= kMaxIdBytes &&
                     spiffe_id.size() >= kScheme.size() && spiffe_id.starts_with(kScheme);
  // Only printable ASCII is let through, and "%" is refused so that no percent-encoded spelling of
  // an ID can pass.
  for (const char c : spiffe_id) {
    encoding_ok = encoding_ok && c >= 0x20 && c <= 0x7E && c != '%';
  }
  if (!encoding_ok) return errors::Fail("ValueError", "invalid SPIFFE ID size or encoding");
  // The prefix test above guarantees that at least the scheme's length is present, so substr
  // cannot throw.
  const std::string_view rest = spiffe_id.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return errors::Fail("ValueError", "SPIFFE ID requires a workload path");
  }
  const std::string_view trust_domain = rest.substr(0, slash);
  // The lookup is an exact, case-sensitive match, and an empty allowed set refuses every ID.
  const auto allowed = allowed_trust_domains.find(std::string(trust_domain));
  if (!valid_trust_domain(trust_domain) || allowed == allowed_trust_domains.end()) {
    return errors::Fail("ValueError", "SPIFFE trust domain is invalid or not allowed");
  }
  // The slice keeps its leading slash, which IsCanonicalPath relies on.
  if (!IsCanonicalPath(rest.substr(slash))) {
    return errors::Fail("ValueError", "SPIFFE path is not canonical");
  }
  // Returns the trust domain, not the full ID.
  return *allowed;
}

Result<identity::PeerIdentity> spiffe_peer_identity(std::string_view spiffe_id,
                                                    std::string_view trust_domain,
                                                    std::optional<std::string> source_address,
                                                    std::optional<std::string> proxy_address) {
  using identity::PeerIdentity;
  TAZU_ASSIGN_OR_RETURN(
      PeerIdentity peer,
      PeerIdentity::New("spiffe", "direct_tls", identity::PeerAssurance::kCryptographicPeer,
                        std::string(kScheme) + std::string(trust_domain), "tcp"));
  // Passes the complete ID as the workload subject, while the trust domain alone went into the URI
  // given to New. An error from either step is returned to the caller.
  TAZU_ASSIGN_OR_RETURN(
      peer, std::move(peer).with_verified_subject(identity::PeerSubjectKind::kWorkload, spiffe_id));
  return std::move(peer).with_peer_details(std::move(source_address), std::move(proxy_address));
}

}  // namespace tazu_rpc::auth::spiffe_proxy
