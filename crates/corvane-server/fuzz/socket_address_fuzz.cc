// Fuzz target over the texts of IP and socket addresses: the transports'
// IpAddress and SocketAddress and the configuration's listen addresses.
//
// The input is one text. Oracles:
//   - IpAddress::Parse accepts exactly what a reference reader of the
//     documented forms accepts (dotted decimal without leading zeros; the
//     RFC 4291 IPv6 forms), with the same bytes;
//   - the printed form is RFC 5952 (compared with the C library's printer,
//     which differs only by writing ::a.b.c.d for IPv4-compatible
//     addresses) and reads back to the same address;
//   - a socket-address text is also a listen address with the same socket,
//     a listen address without a zone and with a short port is also a
//     socket address, and both print texts that read back to themselves;
//   - sockaddr records round-trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_server/config/listen_address.h"
#include "tazu_rpc/net/socket_address.h"

namespace {

using corvane_server::config::ListenAddress;
using corvane_server::config::ParseListenAddress;
using tazu_rpc::net::IpAddress;
using tazu_rpc::net::SocketAddress;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::array<uint8_t, 4>> ReferenceV4(std::string_view text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
  }
  return out;
}

// Groups of 1 to 4 hex digits separated by ':', the last one possibly a
// dotted quad (two groups) when `tail_may_be_v4`. Empty text: no groups.
std::optional<std::vector<uint16_t>> Groups(std::string_view text, bool tail_may_be_v4) {
  std::vector<uint16_t> groups;
  if (text.empty()) return groups;
  const auto parts = Split(text, ':');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (i + 1 == parts.size() && tail_may_be_v4 && part.find('.') != std::string_view::npos) {
      auto v4 = ReferenceV4(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      continue;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : part) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = static_cast<uint16_t>(value << 4 |
                                    (std::isdigit(static_cast<unsigned char>(c))
                                         ? c - '0'
                                         : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    }
    groups.push_back(value);
  }
  return groups;
}

std::optional<std::array<uint8_t, 16>> ReferenceV6(std::string_view text) {
  std::vector<uint16_t> all;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto groups = Groups(text, true);
    if (!groups || groups->size() != 8) return std::nullopt;
    all = *groups;
  } else {
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    auto head = Groups(left, false);
    auto tail = Groups(right, true);
    // "::" stands for at least one zero group.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    all = *head;
    all.resize(8 - tail->size(), 0);
    all.insert(all.end(), tail->begin(), tail->end());
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  return out;
}

void CheckIp(std::string_view text) {
  const auto ip = IpAddress::Parse(text);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const bool colon = text.find(':') != std::string_view::npos;
  if (!colon) {
    const auto expected = has_nul ? std::nullopt : ReferenceV4(text);
    Require(ip.has_value() == expected.has_value());
    if (ip) Require(ip->is_v4() && ip->v4_bytes() == *expected);
  } else {
    const auto expected = has_nul ? std::nullopt : ReferenceV6(text);
    Require(ip.has_value() == expected.has_value());
    if (ip) Require(ip->is_v6() && ip->v6_bytes() == *expected);
  }
  if (!ip) return;

  const std::string printed = ip->ToString();
  Require(IpAddress::Parse(printed) == *ip);
  char reference[INET6_ADDRSTRLEN];
  if (ip->is_v4()) {
    const auto bytes = ip->v4_bytes();
    Require(inet_ntop(AF_INET, bytes.data(), reference, sizeof reference) != nullptr);
    Require(printed == reference);
  } else {
    const auto& bytes = ip->v6_bytes();
    Require(inet_ntop(AF_INET6, bytes.data(), reference, sizeof reference) != nullptr);
    bool compatible = bytes[12] != 0 || bytes[13] != 0;
    for (int i = 0; i < 12; ++i) compatible = compatible && bytes[i] == 0;
    if (!compatible) Require(printed == reference);
    Require(ip->Canonical().is_v4() == ip->is_v4_mapped());
  }
  Require(ip->is_unspecified() == (printed == "0.0.0.0" || printed == "::"));
  Require(ip->is_loopback() == (ip->is_v4() ? printed.starts_with("127.") : printed == "::1"));
}

void CheckSocket(std::string_view text) {
  const auto socket = SocketAddress::Parse(text);
  const auto listen = ParseListenAddress(text);
  if (socket) {
    Require(listen && listen->socket == *socket && listen->scope_id == 0);
    const std::string printed = socket->ToString();
    Require(SocketAddress::Parse(printed) == *socket);
    sockaddr_storage storage{};
    const unsigned length = socket->ToSockaddr(&storage);
    Require(length == (socket->ip().is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    Require(SocketAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage)) == *socket);
  }
  if (listen) {
    const std::string printed = listen->ToString();
    Require(ParseListenAddress(printed) == *listen);
    const size_t port_at = text.rfind(':');
    const bool short_port = text.size() - port_at - 1 <= 5;
    if (text.find('%') == std::string_view::npos && short_port)
      Require(socket && *socket == listen->socket);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckIp(text);
  CheckSocket(text);
  return 0;
}
