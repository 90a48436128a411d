// IP socket addresses and an endpoint's address record.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quic/error.h"
#include "quic/keys.h"

namespace quic {

// An IPv4 or IPv6 address with a port. Ordered IPv4 before IPv6, then by
// address bytes, port and (IPv6) scope.
class SocketAddress {
 public:
  enum class Family : uint8_t { kIpv4, kIpv6 };

  SocketAddress() = default;
  static SocketAddress Ipv4(const std::array<uint8_t, 4>& ip, uint16_t port);
  static SocketAddress Ipv6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t scope_id = 0);
  static SocketAddress Ipv4Any(uint16_t port = 0) { return Ipv4({0, 0, 0, 0}, port); }
  static SocketAddress Ipv6Any(uint16_t port = 0) { return Ipv6({}, port); }
  static SocketAddress Ipv4Loopback(uint16_t port = 0) { return Ipv4({127, 0, 0, 1}, port); }
  // "1.2.3.4:5" or "[::1]:5" (a numeric "%scope" may follow the IPv6 address).
  static Result<SocketAddress> Parse(std::string_view text);

  Family family() const { return family_; }
  bool is_ipv4() const { return family_ == Family::kIpv4; }
  uint16_t port() const { return port_; }
  uint32_t scope_id() const { return scope_id_; }
  // 4 bytes used for IPv4, 16 for IPv6.
  const std::array<uint8_t, 16>& ip() const { return ip_; }
  bool is_unspecified() const;
  SocketAddress with_port(uint16_t port) const;

  // The same forms Parse accepts.
  std::string ToString() const;

  auto operator<=>(const SocketAddress&) const = default;

 private:
  Family family_ = Family::kIpv4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
};

// Where an endpoint can be reached: its id and its direct IP addresses
// (sorted, without duplicates).
struct EndpointAddr {
  PublicKey id;
  std::vector<SocketAddress> direct_addresses;

  // "EndpointAddr { id: <hex>, direct_addresses: [127.0.0.1:4433, ...] }"
  std::string ToDebugString() const;
};

}  // namespace quic
