// An IP socket address: an IPv4 or IPv6 address and a port.
//
// The text form is the one configuration files and the command line use:
//   IPv4   "127.0.0.1:8080"     four decimal parts 0..255 without leading
//                               zeros, a colon, the port
//   IPv6   "[::1]:8080"         the address in brackets, optionally with a
//          "[fe80::1%2]:9000"   numeric zone index (32 bits), a colon, the port
// The port is decimal, 0..65535, and may have leading zeros. Host names
// (localhost included), a missing port, an unbracketed IPv6 address and any
// text around the address are refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_server::config {

struct SocketAddress {
  enum class Family : uint8_t { kIpv4, kIpv6 };

  Family family = Family::kIpv4;
  // Network byte order; an IPv4 address uses the first 4 bytes.
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  // IPv6 zone (scope id); 0 when none was given, always 0 for IPv4.
  uint32_t scope_id = 0;

  static SocketAddress Ipv4(std::array<uint8_t, 4> octets, uint16_t port);

  // "a.b.c.d:port", or "[addr%scope]:port" with the RFC 5952 form of the
  // address and the zone only when it is not 0.
  std::string ToString() const;
  // The address without the port (IPv6 without brackets or zone).
  std::string AddressText() const;

  // 127.0.0.0/8, or exactly ::1. Unspecified and IPv4-mapped IPv6 addresses
  // (::ffff:127.0.0.1 included) are not loopback.
  bool IsLoopback() const;

  bool operator==(const SocketAddress&) const = default;
};

// The address written in `text` (see the file comment), or nullopt.
std::optional<SocketAddress> ParseSocketAddress(std::string_view text);

}  // namespace corvane_server::config
