// IP addresses and socket addresses, as plain values.
//
// The transports, the configuration and the PROXY v2 parser all speak of
// "an address and a port" without needing a networking library: these types
// hold the bytes, parse and print the usual texts, and convert to and from
// the operating system's sockaddr records at the socket boundary.
//
// Texts:
//   IPv4        dotted decimal, four numbers 0-255 without leading zeros:
//               "192.0.2.1".
//   IPv6        the RFC 4291 forms ("::1", "2001:db8::7", "::ffff:192.0.2.1").
//               Printed in the RFC 5952 form: lower case, leading zeros
//               dropped, the longest run of two or more zero groups (the
//               first on a tie) written "::", and an IPv4-mapped address
//               with its last 32 bits in dotted decimal.
//   socket      an IPv4 address, ":" and the port ("192.0.2.1:443"), or a
//               bracketed IPv6 address, ":" and the port ("[::1]:443"). The
//               port is 1 to 5 decimal digits with a value up to 65535. Host
//               names and IPv6 zone indices are not socket-address texts.
//
// Equality compares family and bytes: the IPv4 address 192.0.2.1 and the
// IPv6 address ::ffff:192.0.2.1 differ until one of them is canonicalised
// (Canonical()).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tazu_rpc::net {

class IpAddress {
 public:
  using V4Bytes = std::array<uint8_t, 4>;
  using V6Bytes = std::array<uint8_t, 16>;

  // 0.0.0.0.
  IpAddress() = default;
  static IpAddress V4(const V4Bytes& bytes);
  static IpAddress V6(const V6Bytes& bytes);

  // The address of an IPv4 or IPv6 text (see above), or nullopt.
  static std::optional<IpAddress> Parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // The 4 bytes of an IPv4 address (meaningless for IPv6).
  V4Bytes v4_bytes() const;
  // The 16 bytes of an IPv6 address (meaningless for IPv4).
  const V6Bytes& v6_bytes() const { return bytes_; }

  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool is_v4_mapped() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; every other address
  // unchanged.
  IpAddress Canonical() const;

  // 127.0.0.0/8, or exactly ::1. IPv4-mapped addresses are not loopback.
  bool is_loopback() const;
  // 0.0.0.0 or ::.
  bool is_unspecified() const;

  // The printed form (see above), without brackets.
  std::string ToString() const;

  bool operator==(const IpAddress&) const = default;
  // A total order (for sorted sets of addresses); IPv4 and IPv6 apart.
  auto operator<=>(const IpAddress&) const = default;

 private:
  // IPv4 keeps its 4 bytes at the front.
  V6Bytes bytes_{};
  bool v6_ = false;
};

class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(IpAddress ip, uint16_t port) : ip_(ip), port_(port) {}

  // The address of a socket-address text (see above), or nullopt.
  static std::optional<SocketAddress> Parse(std::string_view text);

  // The address of an AF_INET or AF_INET6 record (its flow information and
  // scope id are dropped), or nullopt for another family.
  static std::optional<SocketAddress> FromSockaddr(const sockaddr* address);
  // Fills `out` with the matching AF_INET or AF_INET6 record; returns its
  // length in bytes. `scope_id` is the IPv6 zone index a link-local address
  // needs to be bound (0: none); IPv4 has none.
  unsigned ToSockaddr(sockaddr_storage* out, uint32_t scope_id = 0) const;

  const IpAddress& ip() const { return ip_; }
  uint16_t port() const { return port_; }

  // The same socket with IpAddress::Canonical applied to its address.
  SocketAddress Canonical() const { return {ip_.Canonical(), port_}; }

  // "192.0.2.1:443" or "[::1]:443".
  std::string ToString() const;

  bool operator==(const SocketAddress&) const = default;

 private:
  IpAddress ip_;
  uint16_t port_ = 0;
};

}  // namespace tazu_rpc::net
