// The address a listener binds: an IP socket address and, for IPv6, an
// optional numeric zone.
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/net/socket_address.h"

namespace corvane_server::config {

struct ListenAddress {
  tazu_rpc::net::SocketAddress socket;
  // IPv6 zone (scope id); 0 when none was given, always 0 for IPv4.
  uint32_t scope_id = 0;

  // "a.b.c.d:port", or "[addr%scope]:port" with the RFC 5952 form of the
  // address and the zone only when it is not 0.
  std::string ToString() const;

  // 127.0.0.0/8, or exactly ::1. Unspecified and IPv4-mapped IPv6 addresses
  // (::ffff:127.0.0.1 included) are not loopback.
  bool IsLoopback() const { return socket.ip().is_loopback(); }

  bool operator==(const ListenAddress&) const = default;
};

// The address written in `text` (see the file comment), or nullopt.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace corvane_server::config
