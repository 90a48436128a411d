// Fuzz target over the PROXY v2 parser, with the options the TCP transport
// may pass. The first input byte picks the options (bit 0: accept the
// endpoint-id TLV; the other bits: the byte limit), the rest is the
// preamble. Whatever the input, nothing may crash or read past it, every
// refusal is "invalid data", and an accepted preamble is consistent: its
// size is 16 + L within the limit, TCP families carry addresses and no
// endpoint id, UNSPEC carries an endpoint id and no addresses, and every
// address comes out IPv4 when it is IPv4-mapped.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tazu_rpc/proxy_protocol.h"

namespace {

using namespace tazu_rpc;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kLimits[] = {0, 15, 16, 28, 52, 64, 536, 600};
  proxy_protocol::ProxyProtocolV2Options options;
  options.accept_iroh_identity = (data[0] & 1) != 0;
  options.max_bytes = kLimits[(data[0] >> 1) % (sizeof kLimits / sizeof kLimits[0])];
  const std::span<const uint8_t> preamble(data + 1, size - 1);

  auto parsed = proxy_protocol::parse_proxy_protocol_v2_with_options(preamble, options);
  if (!parsed) {
    Require(parsed.error().kind() == io::IoErrorKind::kInvalidData);
    return 0;
  }
  const size_t limit = options.max_bytes == 0 ? proxy_protocol::kDefaultMaxPreambleBytes
                                              : options.max_bytes;
  Require(preamble.size() >= proxy_protocol::kFixedPreambleBytes && preamble.size() <= limit);
  Require(preamble.size() == proxy_protocol::kFixedPreambleBytes +
                                 static_cast<size_t>(preamble[14] << 8 | preamble[15]));
  const uint8_t family = preamble[13];
  if (family == 0x00) {
    Require(options.accept_iroh_identity && parsed->iroh_endpoint_id && !parsed->addresses);
  } else {
    Require((family == 0x11 || family == 0x21) && parsed->addresses && !parsed->iroh_endpoint_id);
    for (const net::SocketAddress& address : {parsed->addresses->first, parsed->addresses->second}) {
      Require(!address.ip().is_v4_mapped());
      Require(net::SocketAddress::Parse(address.ToString()) == address);
    }
  }
  return 0;
}
