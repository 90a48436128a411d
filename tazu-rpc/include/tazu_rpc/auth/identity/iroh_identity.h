// The "iroh" peer identity: a peer-to-peer endpoint id as evidence.
//
// Two roads lead to it: the peer-to-peer transport, from the endpoint key
// proven in the QUIC handshake, and the TCP transport, from the endpoint-id
// TLV of a trusted PROXY v2 preamble (proxy_protocol.h), where the TCP
// transport passes endpoint_id_hex of the TLV's 32 bytes, its configured
// issuer, "tcp", "proxy_protocol_v2" and the immediate peer's address text.
#pragma once

#include <string_view>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {

// Provider "iroh", assurance kConfiguredProxy, subject kind kEndpoint with
// the endpoint id as a verified, stable subject and as the source address,
// the proxy address as given, and the one attribute "original_assurance":
// "cryptographic_peer". "ValueError":
//   "Iroh issuer must be a non-empty Unicode string without controls"
//       for an empty issuer, one that is not UTF-8, or one holding a
//       character below U+0020 or U+007F;
//   "Iroh EndpointId must be canonical lowercase hexadecimal"
//       unless the id is exactly 64 characters of 0-9 and a-f.
Result<PeerIdentity> iroh_peer_identity(std::string_view endpoint_id_hex, std::string_view issuer,
                                        std::string_view transport, std::string_view evidence_source,
                                        std::string_view proxy_address);

}  // namespace tazu_rpc::auth::identity
