/*
 * Builds socket addresses from raw bytes or from text and prints them back. Parse splits host from
 * port, lets inet_pton judge the host, and passes the bytes to Ipv4 or Ipv6, which set family,
 * address and port together. ToString writes the forms Parse reads: a.b.c.d:port, or
 * [v6%scope]:port with a numeric scope that is left out when zero.
 */
#include "quic/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quic {

SocketAddress SocketAddress::Ipv4(const std::array<uint8_t, 4>& ip, uint16_t port) {
  SocketAddress a;
  a.family_ = Family::kIpv4;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::Ipv6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t scope_id) {
  SocketAddress a;
  a.family_ = Family::kIpv6;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

Result<SocketAddress> SocketAddress::Parse(std::string_view text) {
  auto bad = [&] {
    return Fail(ErrorKind::kInvalidArgument, "invalid socket address: " + std::string(text));
  };
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]" and "443". A bare "::1" is cut into ":" and "1" and then fails as an IPv4 host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return bad();
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "80x". The port is parsed as unsigned so that
  // 65536 is refused here rather than cut down to 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    uint32_t scope = 0;
    if (size_t pct = inner.find('%'); pct != std::string::npos) {
      std::string_view s(inner.data() + pct + 1, inner.size() - pct - 1);
      // The scope has to be a number: "fe80::1%2" gives 2, while an interface name after the
      // percent sign is refused.
      auto [e2, ec2] = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (ec2 != std::errc() || e2 != s.data() + s.size() || s.empty()) return bad();
      inner.resize(pct);
    }
    std::array<uint8_t, 16> ip;
    if (inet_pton(AF_INET6, inner.c_str(), ip.data()) != 1) return bad();
    return Ipv6(ip, static_cast<uint16_t>(port), scope);
  }
  std::array<uint8_t, 4> ip;
  if (inet_pton(AF_INET, std::string(host).c_str(), ip.data()) != 1) return bad();
  return Ipv4(ip, static_cast<uint16_t>(port));
}

bool SocketAddress::is_unspecified() const {
  size_t n = is_ipv4() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (ip_[i] != 0) return false;
  }
  return true;
}

SocketAddress SocketAddress::with_port(uint16_t port) const {
  SocketAddress a = *this;
  a.port_ = port;
  return a;
}

std::string SocketAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  return out + "]:" + std::to_string(port_);
}

std::string EndpointAddr::ToDebugString() const {
  std::string out = "EndpointAddr { id: " + id.ToHex() + ", direct_addresses: [";
  for (size_t i = 0; i < direct_addresses.size(); ++i) {
    if (i) out += ", ";
    out += direct_addresses[i].ToString();
  }
  return out + "] }";
}

}  // namespace quic
