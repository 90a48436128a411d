/*
 * Turns an Iroh EndpointId reported through a proxy into a PeerIdentity. Both the issuer and the
 * id are checked before anything is built. The identity then passes through the consuming with_
 * steps of PeerIdentity, and the first failing step ends the call with its error.
 */
#include "tazu_rpc/auth/identity/iroh_identity.h"

#include <nlohmann/json.hpp>

#include "arrow/validate.h"

namespace tazu_rpc::auth::identity {
namespace {

bool IsUsableIssuer(std::string_view issuer) {
  if (issuer.empty()) return false;
  if (!arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(issuer.data()), issuer.size())) {
    return false;
  }
  for (const char c : issuer) {
    // Without the unsigned cast, bytes of multi-byte UTF-8 would be negative where char is signed
    // and would be refused as controls.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The text is 32 bytes written as 64 digits. Upper case is refused, so one endpoint cannot appear
// under two subject keys.
bool IsCanonicalEndpointId(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<PeerIdentity> iroh_peer_identity(std::string_view endpoint_id_hex, std::string_view issuer,
                                        std::string_view transport, std::string_view evidence_source,
                                        std::string_view proxy_address) {
  if (!IsUsableIssuer(issuer)) {
    return errors::Fail("ValueError", "Iroh issuer must be a non-empty Unicode string without controls");
  }
  if (!IsCanonicalEndpointId(endpoint_id_hex)) {
    return errors::Fail("ValueError", "Iroh EndpointId must be canonical lowercase hexadecimal");
  }
  TAZU_ASSIGN_OR_RETURN(
      PeerIdentity identity,
      PeerIdentity::New("iroh", evidence_source, PeerAssurance::kConfiguredProxy, issuer, transport));
  TAZU_ASSIGN_OR_RETURN(identity, std::move(identity).with_verified_subject(
                                      PeerSubjectKind::kEndpoint, endpoint_id_hex));
  TAZU_ASSIGN_OR_RETURN(
      identity, std::move(identity).with_attributes({{"original_assurance", "cryptographic_peer"}}));
  // The endpoint id doubles as the source address.
  return std::move(identity).with_peer_details(std::string(endpoint_id_hex), std::string(proxy_address));
}

}  // namespace tazu_rpc::auth::identity
