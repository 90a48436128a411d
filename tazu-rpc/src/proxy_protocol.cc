/*
 * Parses a binary PROXY protocol v2 preamble that the caller has already read in full. The fixed
 * 16 bytes are checked first, then the address block chosen by the family byte, then the
 * type-length-value records up to the end. A result carries either a pair of TCP addresses or,
 * when the options allow it, an Iroh endpoint id, but not both. Each failure is returned as
 * kInvalidData.
 */
#include "tazu_rpc/proxy_protocol.h"

#include <cstring>

namespace tazu_rpc::proxy_protocol {
namespace {

// The high four bits give the address family and the low four the transport, so 0x11 is TCP over
// IPv4 and 0x21 TCP over IPv6.
constexpr uint8_t kFamilyUnspec = 0x00;
constexpr uint8_t kFamilyTcp4 = 0x11;
constexpr uint8_t kFamilyTcp6 = 0x21;
// Two addresses and two ports: 4 + 4 + 2 + 2 = 12 bytes here, and 16 + 16 + 2 + 2 = 36 for IPv6.
constexpr size_t kTcp4Block = 12;
constexpr size_t kTcp6Block = 36;
// One type byte and a two-byte big-endian length.
constexpr size_t kTlvHeader = 3;
// One version byte followed by the 32-byte endpoint id.
constexpr size_t kIrohTlvLength = 33;
constexpr uint8_t kIrohTlvVersion = 0x01;

std::unexpected<io::IoError> Invalid(const char* message) {
  return std::unexpected(io::IoError(io::IoErrorKind::kInvalidData, message));
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

net::SocketAddress V4At(const uint8_t* address, const uint8_t* port) {
  return {net::IpAddress::V4({address[0], address[1], address[2], address[3]}), Be16(port)};
}

net::SocketAddress V6At(const uint8_t* address, const uint8_t* port) {
  net::IpAddress::V6Bytes bytes;
  std::memcpy(bytes.data(), address, bytes.size());
  return net::SocketAddress(net::IpAddress::V6(bytes), Be16(port)).Canonical();
}

}  // namespace

std::expected<ProxyProtocolV2Header, io::IoError> parse_proxy_protocol_v2_with_options(
    std::span<const uint8_t> preamble, const ProxyProtocolV2Options& options) {
  // Zero means "use the default", not "no limit".
  const size_t limit = options.max_bytes == 0 ? kDefaultMaxPreambleBytes : options.max_bytes;
  if (limit < kFixedPreambleBytes) return Invalid("maximum PROXY v2 bytes must be at least 16");
  // Once this has passed, the reads of bytes 0 to 15 below are in bounds.
  if (preamble.size() < kFixedPreambleBytes) return Invalid("truncated PROXY v2 fixed preamble");
  if (preamble.size() > limit) return Invalid("PROXY v2 preamble exceeds configured limit");
  const uint8_t* p = preamble.data();
  if (std::memcmp(p, kSignature.data(), kSignature.size()) != 0) {
    return Invalid("missing PROXY v2 signature");
  }
  if ((p[12] >> 4) != 2) return Invalid("unsupported PROXY protocol version");
  if ((p[12] & 0x0F) != 1) return Invalid("PROXY v2 LOCAL command is not accepted");
  const size_t rest = Be16(p + 14);
  // The size must match exactly, so application data read past the preamble is refused too. TCP
  // over IPv4 without records has a rest of 12 and a total of 28 bytes.
  if (preamble.size() != kFixedPreambleBytes + rest) {
    return Invalid("truncated or overlong PROXY v2 preamble");
  }

  ProxyProtocolV2Header header;
  size_t offset = kFixedPreambleBytes;
  const uint8_t family = p[13];
  if (family == kFamilyTcp4) {
    if (rest < kTcp4Block) return Invalid("truncated PROXY v2 TCP/IPv4 address block");
    const uint8_t* block = p + offset;
    // Both addresses come first and both ports after them, so each pair is gathered from two
    // places: offsets 0 and 8 for the source, 4 and 10 for the destination.
    header.addresses.emplace(V4At(block, block + 8), V4At(block + 4, block + 10));
    offset += kTcp4Block;
  } else if (family == kFamilyTcp6) {
    if (rest < kTcp6Block) return Invalid("truncated PROXY v2 TCP/IPv6 address block");
    const uint8_t* block = p + offset;
    header.addresses.emplace(V6At(block, block + 32), V6At(block + 16, block + 34));
    offset += kTcp6Block;
  } else if (family != kFamilyUnspec || !options.accept_iroh_identity) {
    return Invalid("PROXY v2 requires TCP over IPv4 or IPv6");
  }

  // `offset` never passes the end, so the subtractions below cannot wrap around. Records of other
  // types are stepped over once their length is checked.
  while (offset < preamble.size()) {
    if (preamble.size() - offset < kTlvHeader) return Invalid("truncated PROXY v2 TLV header");
    const uint8_t type = p[offset];
    const size_t length = Be16(p + offset + 1);
    offset += kTlvHeader;
    if (preamble.size() - offset < length) return Invalid("truncated PROXY v2 TLV value");
    if (type == kIrohIdentityTlv && options.accept_iroh_identity) {
      if (header.iroh_endpoint_id) return Invalid("duplicate TAZU Iroh identity TLV");
      // The length test runs first, so the version byte is not read from an empty value.
      if (length != kIrohTlvLength || p[offset] != kIrohTlvVersion) {
        return Invalid("invalid TAZU Iroh identity TLV");
      }
      std::array<uint8_t, 32> endpoint_id;
      std::memcpy(endpoint_id.data(), p + offset + 1, endpoint_id.size());
      header.iroh_endpoint_id = endpoint_id;
    }
    offset += length;
  }

  // The family rules wait until here because the identity record may stand anywhere among the
  // records.
  if (family == kFamilyUnspec && !header.iroh_endpoint_id) {
    return Invalid("PROXY/UNSPEC requires one TAZU Iroh identity TLV");
  }
  if (family != kFamilyUnspec && header.iroh_endpoint_id) {
    return Invalid("TAZU Iroh identity requires PROXY/UNSPEC");
  }
  return header;
}

}  // namespace tazu_rpc::proxy_protocol
