/*
 * Parses, classifies and prints IP addresses and address/port pairs, and converts them to and from
 * the kernel's sockaddr structures. Both families share one byte array in network order: IPv4 uses
 * its first four bytes and IPv6 all sixteen, with `v6_` telling which applies. Text parsing checks
 * the shape first and leaves the address grammar to inet_pton, while printing is done by hand.
 * IPv4-mapped IPv6 addresses remain IPv6 until Canonical() is called.
 */
#include "tazu_rpc/net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tazu_rpc::net {
namespace {

// Longest IPv6 text inet_pton can accept (INET6_ADDRSTRLEN less its NUL).
constexpr size_t kMaxIpText = 45;

// Matches ::ffff:0:0/96: ten zero bytes, then two 0xFF bytes, with the IPv4 address in bytes 12 to
// 15.
bool IsMappedPrefix(const IpAddress::V6Bytes& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

// `four` must point at four readable bytes. std::to_string promotes each one to int, so it prints
// as a number and not as a character.
void AppendDotted(std::string& out, const uint8_t* four) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(four[i]);
  }
}

std::string FormatV6(const IpAddress::V6Bytes& b) {
  if (IsMappedPrefix(b)) {
    std::string out = "::ffff:";
    AppendDotted(out, b.data() + 12);
    return out;
  }
  uint16_t groups[8];
  // Bytes are big-endian, so 0x20 and 0x01 form the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups; the first wins a tie.
  int best_start = -1, best_length = 0;
  // In 2001:db8:0:0:1:0:0:1 the zero runs at groups 2 and 5 both have length two. The strict
  // comparison keeps the first, giving 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run length, because the loop's own ++i steps over the last zero group.
      i += best_length - 1;
      continue;
    }
    // After "::" the separator is already there; adding another would give three colons.
    if (!out.empty() && out.back() != ':') out += ':';
    const uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xF;
      // Skips leading zeros, so 0x0db8 prints as "db8". The last nibble is printed regardless, so
      // a lone zero group still shows as "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

// Accepts one to five decimal digits, with no sign or space. The length cap keeps the value at
// 99999 or less, so the sum cannot overflow before the range check. Leading zeros pass: "00080" is
// 80.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

IpAddress IpAddress::V4(const V4Bytes& bytes) {
  IpAddress ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), 4);
  return ip;
}

IpAddress IpAddress::V6(const V6Bytes& bytes) {
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.v6_ = true;
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // An embedded NUL would end the C string early, and inet_pton would then accept a valid address
  // followed by arbitrary bytes.
  if (text.empty() || text.size() > kMaxIpText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string terminated(text);
  // glibc's inet_pton refuses leading zeros in dotted decimal, octal and
  // hexadecimal parts and short forms such as "127.1".
  if (text.find(':') == std::string_view::npos) {
    V4Bytes bytes;
    if (inet_pton(AF_INET, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
    return V4(bytes);
  }
  V6Bytes bytes;
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return V6(bytes);
}

IpAddress::V4Bytes IpAddress::v4_bytes() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

bool IpAddress::is_v4_mapped() const { return v6_ && IsMappedPrefix(bytes_); }

IpAddress IpAddress::Canonical() const {
  if (!is_v4_mapped()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IpAddress::is_unspecified() const {
  const int size = v6_ ? 16 : 4;
  for (int i = 0; i < size; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::ToString() const {
  if (v6_) return FormatV6(bytes_);
  std::string out;
  AppendDotted(out, bytes_.data());
  return out;
}

// IPv6 must be bracketed and IPv4 must not be, which keeps the port separator unambiguous. For
// "[::1]:80" the bracket closes at index 4, the address is "::1" and the port text starts at index
// 6.
std::optional<SocketAddress> SocketAddress::Parse(std::string_view text) {
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The bounds test comes before the read of the character after the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view address = text.substr(1, close - 1);
    if (address.find(':') == std::string_view::npos) return std::nullopt;  // "[1.2.3.4]:1"
    auto ip = IpAddress::Parse(address);
    auto port = ParsePort(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return SocketAddress(*ip, *port);
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  if (address.find(':') != std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::Parse(address);
  auto port = ParsePort(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddress(*ip, *port);
}

// The caller must supply as many readable bytes as the structure for the stated family needs.
// Other families give nullopt, and an IPv6 scope id is not kept.
std::optional<SocketAddress> SocketAddress::FromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    IpAddress::V4Bytes bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return SocketAddress(IpAddress::V4(bytes), ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    IpAddress::V6Bytes bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return SocketAddress(IpAddress::V6(bytes), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

// Returns the length of the structure written, which differs by family. `scope_id` is used for
// IPv6 and ignored for IPv4.
unsigned SocketAddress::ToSockaddr(sockaddr_storage* out, uint32_t scope_id) const {
  std::memset(out, 0, sizeof *out);
  if (ip_.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    const auto bytes = ip_.v4_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&in6.sin6_addr, ip_.v6_bytes().data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

// The brackets around IPv6 match what Parse() requires.
std::string SocketAddress::ToString() const {
  std::string out;
  if (ip_.is_v6()) {
    out = "[" + ip_.ToString() + "]";
  } else {
    out = ip_.ToString();
  }
  out += ':';
  out += std::to_string(port_);
  return out;
}

}  // namespace tazu_rpc::net
