// What both ends of the peer-to-peer transport agree on: the application
// protocol of its QUIC connections and the text form of endpoint ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tazu_iroh_transport {

// The ALPN of every peer-to-peer connection: one RPC conversation per
// bidirectional stream, each an Arrow IPC stream in both directions.
inline constexpr std::string_view kAlpn = "tazu-rpc/arrow-mux/1";

// An endpoint id (the 32-byte public key proven in the handshake) as 64
// lowercase hexadecimal characters, the more significant half of each byte
// first. This is the form of peer subjects, of the configuration's
// endpoint-to-principal keys and of unmapped peers' principals; it is the
// same text as tazu_rpc::auth::identity::endpoint_id_hex gives.
std::string endpoint_id_hex(const std::array<uint8_t, 32>& endpoint_id);

}  // namespace tazu_iroh_transport
