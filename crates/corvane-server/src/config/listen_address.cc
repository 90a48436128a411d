#include "corvane_server/config/listen_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvane_server::config {
namespace {

using tazu_rpc::net::IpAddress;

// One or more decimal digits whose value fits in `max`; leading zeros allowed.
std::optional<uint64_t> ParseDecimal(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// inet_pton needs a NUL-terminated text; addresses are short. A NUL inside
// the text would end inet_pton's reading early and let the rest through.
bool ParseAddress(int family, std::string_view text, uint8_t* out) {
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return inet_pton(family, buffer, out) == 1;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress result;
  IpAddress ip;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    const size_t percent = inside.find('%');
    if (percent != std::string_view::npos) {
      auto zone = ParseDecimal(inside.substr(percent + 1), UINT32_MAX);
      if (!zone) return std::nullopt;
      result.scope_id = static_cast<uint32_t>(*zone);
      inside = inside.substr(0, percent);
    }
    // inet_pton refuses a zone of its own, so a second '%' fails here.
    IpAddress::V6Bytes bytes;
    if (!ParseAddress(AF_INET6, inside, bytes.data())) return std::nullopt;
    ip = IpAddress::V6(bytes);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // glibc's inet_pton takes exactly four dotted decimal parts, each without
    // a leading zero: no short forms, no octal or hex.
    IpAddress::V4Bytes bytes;
    if (!ParseAddress(AF_INET, text.substr(0, colon), bytes.data())) return std::nullopt;
    ip = IpAddress::V4(bytes);
    port_text = text.substr(colon + 1);
  }
  auto port = ParseDecimal(port_text, 65535);
  if (!port) return std::nullopt;
  result.socket = tazu_rpc::net::SocketAddress(ip, static_cast<uint16_t>(*port));
  return result;
}

std::string ListenAddress::ToString() const {
  if (scope_id == 0) return socket.ToString();
  return "[" + socket.ip().ToString() + "%" + std::to_string(scope_id) +
         "]:" + std::to_string(socket.port());
}

}  // namespace corvane_server::config
