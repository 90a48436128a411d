/*
 * Decides whether an external URL may be contacted, and strips private parts from URLs before they
 * appear in errors. Validate requires https, takes the address from an IP literal or asks a
 * resolver, and passes each address through check_routable_address. On success it returns the
 * host, the port and the very addresses it checked, so that a caller can connect to those without
 * a second lookup. validate_external_url wraps a custom or the default validator and redacts the
 * URL in whatever error comes out.
 */
#include "tazu_rpc/external/url_validation.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "url/url.h"

namespace tazu_rpc::external {
namespace {

constexpr std::string_view kNotRoutable =
    "external location host resolves to a non-routable / internal address";

// Refuses private, loopback, link-local, multicast, shared and documentation ranges, along with
// the all-zero and broadcast addresses.
bool Ipv4Routable(const net::IpAddress::V4Bytes& b) {
  const uint8_t a = b[0], second = b[1], c = b[2];
  if (a == 10 || a == 127) return false;
  if (a == 172 && second >= 16 && second <= 31) return false;
  if (a == 192 && second == 168) return false;
  if (a == 169 && second == 254) return false;
  if (b == net::IpAddress::V4Bytes{0, 0, 0, 0}) return false;
  if (b == net::IpAddress::V4Bytes{255, 255, 255, 255}) return false;
  if (a >= 224 && a <= 239) return false;
  if (a == 100 && second >= 64 && second <= 127) return false;
  // This and the next two are the ranges reserved for documentation.
  if (a == 192 && second == 0 && c == 2) return false;
  if (a == 198 && second == 51 && c == 100) return false;
  if (a == 203 && second == 0 && c == 113) return false;
  return true;
}

bool Ipv6Routable(const net::IpAddress::V6Bytes& b) {
  // A NAT64 gateway turns the well-known prefix 64:ff9b::/96 into the IPv4
  // address in its last 32 bits, so on such a network 64:ff9b::a00:1 reaches
  // 10.0.0.1: judge it by the address it embeds.
  static constexpr uint8_t kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b};
  // The prefix array names four bytes and the other eight are zero, so the compare covers all 96
  // bits.
  if (std::memcmp(b.data(), kNat64Prefix, sizeof kNat64Prefix) == 0) {
    return Ipv4Routable(net::IpAddress::V4Bytes{b[12], b[13], b[14], b[15]});
  }
  // True for :: and ::1 alone: the first 15 bytes are zero and the last is 0 or 1.
  bool zero_but_last_bit = b[15] <= 1;
  for (int i = 0; i < 15; ++i) zero_but_last_bit = zero_but_last_bit && b[i] == 0;
  if (zero_but_last_bit) return false;
  const uint16_t s0 = static_cast<uint16_t>(b[0] << 8 | b[1]);
  // Link-local fe80::/10. The mask keeps ten bits, so 0xfebf matches as well.
  if ((s0 & 0xffc0) == 0xfe80) return false;
  if (s0 >= 0xff00) return false;
  // Unique local fc00::/7; the seven-bit mask takes in the fd addresses too.
  if ((s0 & 0xfe00) == 0xfc00) return false;
  return true;
}

RpcError Refusal(std::string_view message) { return RpcError("ValueError", message); }

// The address of an IP-literal host as the URL parser serialised it.
std::optional<net::IpAddress> LiteralAddress(const url::Url& parsed) {
  std::string_view host = parsed.host;
  if (parsed.host_kind == url::HostKind::kIpv6) {
    // Drops the brackets around an IPv6 host: "[::1]" becomes "::1".
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return net::IpAddress::Parse(host);
}

// Continues after the inserted text, so a replacement that contains the search text is not
// expanded again. The search text must not be empty, or the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Result<VettedAddresses> Validate(const NameResolver& resolver, std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) {
    return errors::Fail(RpcError::WithMessage(
        "ValueError", "invalid external location URL: " + std::string(url::Describe(parsed.error()))));
  }
  if (parsed->scheme != "https") {
    return errors::Fail(Refusal("external location URL must be https://"));
  }
  if (parsed->host.empty()) return errors::Fail(Refusal("external location URL has no host"));

  VettedAddresses vetted;
  vetted.host = parsed->host;
  // A URL that names no port gets 443, the https default.
  vetted.port = parsed->port.value_or(443);
  if (parsed->host_kind == url::HostKind::kIpv4 || parsed->host_kind == url::HostKind::kIpv6) {
    const auto address = LiteralAddress(*parsed);
    if (!address) return errors::Fail(Refusal(kNotRoutable));
    TAZU_RETURN_NOT_OK(check_routable_address(*address));
    // A literal needs no lookup, so the resolver is not called for it.
    vetted.addresses.emplace_back(*address, vetted.port);
    return vetted;
  }
  // The parser has lower-cased the domain already.
  if (parsed->host == "localhost" || parsed->host.ends_with(".localhost")) {
    return errors::Fail(Refusal("external location host is not publicly routable"));
  }
  auto resolved = resolver(parsed->host, vetted.port);
  if (!resolved) {
    return errors::Fail(RpcError::WithMessage(
        "ValueError", "external location host does not resolve: " + resolved.error()));
  }
  if (resolved->empty()) return errors::Fail(Refusal("external location host does not resolve"));
  // One refused address refuses the whole URL, even if the others are routable, because a
  // connection could end up at any of them.
  for (const net::IpAddress& address : *resolved) {
    TAZU_RETURN_NOT_OK(check_routable_address(address));
    vetted.addresses.emplace_back(address, vetted.port);
  }
  return vetted;
}

}  // namespace

NameResolver system_name_resolver() {
  return [](std::string_view host,
            uint16_t port) -> std::expected<std::vector<net::IpAddress>, std::string> {
    addrinfo hints{};
    // Asks for both IPv4 and IPv6, so that the caller can check every address the name has.
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      // For this code the real cause is in errno, so it is read before other calls can change it.
      if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
      return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    std::vector<net::IpAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      // Entries that do not convert to a socket address are skipped; if none is left, Validate
      // reports that the host does not resolve.
      if (auto socket = net::SocketAddress::FromSockaddr(entry->ai_addr)) {
        addresses.push_back(socket->ip());
      }
    }
    return addresses;
  };
}

UrlValidator make_external_url_validator(NameResolver resolver) {
  // The resolver moves into the validator, which then owns it.
  return [resolver = std::move(resolver)](std::string_view url) { return Validate(resolver, url); };
}

Result<VettedAddresses> default_external_url_validator(std::string_view url) {
  static const NameResolver resolver = system_name_resolver();
  return Validate(resolver, url);
}

Result<void> check_routable_address(const net::IpAddress& address) {
  // The canonical form decides which family's rules apply.
  const net::IpAddress canonical = address.Canonical();
  const bool routable = canonical.is_v4() ? Ipv4Routable(canonical.v4_bytes())
                                          : Ipv6Routable(canonical.v6_bytes());
  if (!routable) return errors::Fail(Refusal(kNotRoutable));
  return {};
}

// Returns the URL without user info, query and fragment, for use in messages. Text that does not
// parse is replaced by a fixed phrase, so none of it is shown.
std::string redact_external_url(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return "<invalid external URL>";
  if (!parsed->special) {
    // Other schemes keep their remainder unparsed: cut the query and the
    // fragment, and the user info of an authority, by hand.
    std::string rest = parsed->opaque.substr(0, parsed->opaque.find_first_of("?#"));
    if (rest.starts_with("//")) {
      const size_t authority_end = rest.find('/', 2);
      const size_t at = rest.rfind('@', authority_end == std::string::npos ? rest.size() : authority_end);
      // For "//user:pw@host/p" the '@' is at 9, so 8 characters go and "//host/p" is left. The
      // search stops at the first slash of the path, so an '@' in the path is kept.
      if (at != std::string::npos && at >= 2) rest.erase(2, at - 1);
    }
    return parsed->scheme + ":" + rest;
  }
  parsed->username.clear();
  parsed->password.clear();
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed->href();
}

Result<VettedAddresses> validate_external_url(const UrlValidator& validator, std::string_view url) {
  // An empty validator falls back to the default one.
  Result<VettedAddresses> verdict = validator ? validator(url) : default_external_url_validator(url);
  if (verdict) return verdict;
  RpcError error = std::move(verdict).error();
  // ReplaceAll must not be given an empty search text. Both the message and the traceback are
  // redacted, since a custom validator may have put the URL in either.
  if (!url.empty()) {
    const std::string redacted = redact_external_url(url);
    ReplaceAll(error.message, url, redacted);
    ReplaceAll(error.traceback, url, redacted);
  }
  return errors::Fail(std::move(error));
}

}  // namespace tazu_rpc::external
