// Which URLs an externalised batch may point to.
//
// Every URL is checked before it goes into a pointer (after an upload) and
// before it is fetched (the first URL and every redirect target). The check
// is a UrlValidator; the default one admits only https URLs whose host is
// publicly routable, so a pointer can never make the server reach into its
// own network.
//
// A validator that resolves the host answers the addresses it checked, and
// whoever then connects uses exactly those: the name is not looked up a
// second time, so an answer that changes after the check (DNS rebinding)
// cannot lead to an address the check would have refused. A validator that
// does not resolve (the gateway's own bucket check, say) answers none, and
// the connecting side resolves as usual.
//
//   auto vetted = validate_external_url(config.url_validator, url);
//   if (!vetted) return fail(vetted.error());  // the URL redacted in it
//   connect only to vetted->addresses (when there are any)
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::external {

// What a validator checked of a URL it admitted.
struct VettedAddresses {
  // The URL's host as the URL parser wrote it (a lower-case domain, a dotted
  // IPv4 address or a bracketed IPv6 address), and its port: the explicit
  // one, else the scheme's default.
  std::string host;
  uint16_t port = 0;
  // Every address the host stands for, each found routable, in the
  // resolver's order; the one address of an IP-literal host. Empty when the
  // validator did not resolve: the caller may then resolve by itself.
  std::vector<net::SocketAddress> addresses;
};

// Decides which URLs may be stored in, or fetched from, a pointer. Must be
// callable from several threads at once.
using UrlValidator = std::function<Result<VettedAddresses>(std::string_view url)>;

// Looks a host name up: its addresses in preference order, or a text that
// says why not (the resolver's own words, never the name). Blocking.
using NameResolver =
    std::function<std::expected<std::vector<net::IpAddress>, std::string>(std::string_view host, uint16_t port)>;

// The operating system's resolver (getaddrinfo, stream sockets).
NameResolver system_name_resolver();

// The default validator over `resolver`; every refusal is a "ValueError":
//   - the text must parse as an absolute URL ("invalid external location
//     URL: " and the parser's reason, which never quotes the input);
//   - its scheme must be https, and it must have a host;
//   - an IP-literal host must be routable (check_routable_address); it is
//     not resolved;
//   - a domain must not be localhost or end in .localhost (any case);
//   - it must resolve, on the explicit port or 443, and every address it
//     resolves to must be routable.
UrlValidator make_external_url_validator(NameResolver resolver);

// make_external_url_validator over the system resolver, called once.
Result<VettedAddresses> default_external_url_validator(std::string_view url);

// Refuses the addresses no pointer may lead to ("ValueError" "external
// location host resolves to a non-routable / internal address"): IPv4
// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 224/4, 100.64/10, the
// three documentation /24s, 0.0.0.0 and 255.255.255.255; IPv6 :: and ::1,
// fe80::/10, ff00::/8, fc00::/7, and an IPv4-mapped address whose IPv4
// address is refused.
Result<void> check_routable_address(const net::IpAddress& address);

// The URL as it may appear in an error: without user name, password, query
// and fragment; "<invalid external URL>" when it does not parse.
std::string redact_external_url(std::string_view url);

// Runs `validator` on `url` (the default validator when `validator` is
// empty). A refusal's message and traceback have every occurrence of the
// URL text replaced by its redacted form, so a presigned signature or a
// credential never reaches an error; its other fields stay.
Result<VettedAddresses> validate_external_url(const UrlValidator& validator, std::string_view url);

}  // namespace tazu_rpc::external
