// The PROXY protocol version 2 preamble a trusted TCP proxy sends before the
// client's bytes, so that the server learns the addresses of the client's
// own connection to the proxy.
//
// The published format, restricted to the PROXY command over TCP (IPv4 or
// IPv6), plus one TLV of our own: type 0xE0, length 33, the byte 0x01 and a
// 32-byte peer-to-peer endpoint id, with which the proxy asserts an "iroh"
// identity for the connection (see auth/identity/iroh_identity.h). Such a
// preamble uses the UNSPEC family (0x00) and carries no addresses.
//
//   offset  length  content
//   0       12      0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//   12      1       version 2 (high nibble), command 1 = PROXY (low nibble)
//   13      1       family: 0x11 TCP/IPv4, 0x21 TCP/IPv6, 0x00 UNSPEC
//   14      2       L, big-endian: the preamble is exactly 16 + L bytes
//   16      12/36   IPv4/IPv6: source, destination, source port, dest. port
//   then            TLVs to the end: type (1), length (2), value
//
// The reader of a connection reads the 16 fixed bytes, refuses an L whose
// total would pass the limit, refuses bytes that do not begin with the
// signature (a peer speaking anything else would otherwise be waited on for
// bytes it never meant to send), reads the rest and hands the whole preamble
// to the parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::proxy_protocol {

inline constexpr size_t kFixedPreambleBytes = 16;
inline constexpr size_t kDefaultMaxPreambleBytes = 536;
inline constexpr uint8_t kIrohIdentityTlv = 0xE0;
inline constexpr std::array<uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

struct ProxyProtocolV2Options {
  // Largest accepted preamble; 0 means kDefaultMaxPreambleBytes. Values
  // below 16 are refused.
  size_t max_bytes = 0;
  // Accept the endpoint-id TLV, and with it the UNSPEC family.
  bool accept_iroh_identity = false;
};

struct ProxyProtocolV2Header {
  // (source, destination) for TCP families; an IPv4-mapped IPv6 address
  // comes out as IPv4.
  std::optional<std::pair<net::SocketAddress, net::SocketAddress>> addresses;
  // The endpoint id of an accepted endpoint-id TLV (UNSPEC only).
  std::optional<std::array<uint8_t, 32>> iroh_endpoint_id;
};

// Parses the complete preamble in one pass over the borrowed bytes,
// allocating nothing on success. Every refusal is an IoError of kind
// kInvalidData; checks in this order:
//   "maximum PROXY v2 bytes must be at least 16"
//   "truncated PROXY v2 fixed preamble"            fewer than 16 bytes
//   "PROXY v2 preamble exceeds configured limit"
//   "missing PROXY v2 signature"
//   "unsupported PROXY protocol version"
//   "PROXY v2 LOCAL command is not accepted"      any command but PROXY
//   "truncated or overlong PROXY v2 preamble"     size is not 16 + L
//   "truncated PROXY v2 TCP/IPv4 address block"   L < 12
//   "truncated PROXY v2 TCP/IPv6 address block"   L < 36
//   "PROXY v2 requires TCP over IPv4 or IPv6"     other families; UNSPEC
//                                                 unless the TLV is accepted
//   "truncated PROXY v2 TLV header" / "... TLV value"
//   "duplicate TAZU Iroh identity TLV" / "invalid TAZU Iroh identity TLV"
//   "PROXY/UNSPEC requires one TAZU Iroh identity TLV"
//   "TAZU Iroh identity requires PROXY/UNSPEC"
// Unknown TLVs are skipped; so is 0xE0 when the option is off.
std::expected<ProxyProtocolV2Header, io::IoError> parse_proxy_protocol_v2_with_options(
    std::span<const uint8_t> preamble, const ProxyProtocolV2Options& options);

}  // namespace tazu_rpc::proxy_protocol
