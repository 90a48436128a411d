#include "corvane_server/config/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvane_server::config {
namespace {

// One or more decimal digits whose value fits in `max`; leading zeros allowed.
std::optional<uint64_t> ParseDecimal(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is tested after each digit, so value is at most max before the next multiplication
    // and cannot wrap for the limits passed here. With max 65535, "65536" goes 6, 65, 655, 6553,
    // 65536 and fails on the last digit.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// inet_pton needs a NUL-terminated text; addresses are short.
template <int kFamily>
bool ParseAddress(std::string_view text, uint8_t* out) {
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return inet_pton(kFamily, buffer, out) == 1;
}

}  // namespace

SocketAddress SocketAddress::Ipv4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddress result;
  std::memcpy(result.address.data(), octets.data(), 4);
  result.port = port;
  return result;
}

std::optional<SocketAddress> ParseSocketAddress(std::string_view text) {
  SocketAddress result;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The bounds test comes before text[close + 1] is read. "[::1]:" passes here with an empty
    // port and fails later in ParseDecimal.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:80" close is 4, so inside is "::1" and port_text is "80".
    std::string_view inside = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    const size_t percent = inside.find('%');
    if (percent != std::string_view::npos) {
      // The zone must be a number: "%eth0" and a bare "%" are both refused.
      auto zone = ParseDecimal(inside.substr(percent + 1), UINT32_MAX);
      if (!zone) return std::nullopt;
      result.scope_id = static_cast<uint32_t>(*zone);
      inside = inside.substr(0, percent);
    }
    // inet_pton refuses a zone of its own, so a second '%' fails here.
    if (!ParseAddress<AF_INET6>(inside, result.address.data())) return std::nullopt;
    result.family = SocketAddress::Family::kIpv6;
  } else {
    // An unbracketed "::1:80" splits at the last colon, and AF_INET then refuses "::1".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // glibc's inet_pton takes exactly four dotted decimal parts, each without
    // a leading zero: no short forms, no octal or hex.
    if (!ParseAddress<AF_INET>(text.substr(0, colon), result.address.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  auto port = ParseDecimal(port_text, 65535);
  if (!port) return std::nullopt;
  result.port = static_cast<uint16_t>(*port);
  return result;
}

std::string SocketAddress::AddressText() const {
  char buffer[INET6_ADDRSTRLEN];
  const int af = family == Family::kIpv4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, address.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::string SocketAddress::ToString() const {
  if (family == Family::kIpv4) return AddressText() + ":" + std::to_string(port);
  std::string text = "[" + AddressText();
  // Zone 0 is left out, so "[fe80::1%0]:80" prints as "[fe80::1]:80".
  if (scope_id != 0) text += "%" + std::to_string(scope_id);
  return text + "]:" + std::to_string(port);
}

bool SocketAddress::IsLoopback() const {
  if (family == Family::kIpv4) return address[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopback6;
}

}  // namespace corvane_server::config
