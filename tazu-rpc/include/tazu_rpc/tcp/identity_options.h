// What a TCP listener needs, besides its TLS configuration, to decide who is
// on the other end of a connection: whether a PROXY v2 preamble is required
// and from which immediate peers, that preamble's limits, the identity
// providers and their deadline, how many resolutions run at once, and how the
// evidence becomes the caller's context.
//
// A plain value: copies share the provider list and the callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/net/socket_address.h"

namespace tazu_rpc::tcp {

struct TcpIdentityOptions {
  // Base context of a connection: used when nothing else applies and handed
  // to `authenticate`.
  auth::AuthContext auth = auth::AuthContext::Anonymous();
  // Issuer of the "iroh" identities a trusted PROXY v2 sender may assert for
  // an endpoint id; only together with require_proxy_protocol.
  std::optional<std::string> iroh_issuer;
  // Server name handed to identity providers.
  std::optional<std::string> server_name;
  // Time allowed to read the PROXY v2 preamble.
  std::chrono::nanoseconds proxy_protocol_timeout = std::chrono::seconds(1);
  // Deadline of the identity providers of one connection.
  std::chrono::nanoseconds identity_timeout = std::chrono::seconds(5);
  // Providers run for every connection.
  std::shared_ptr<const std::vector<auth::identity::PeerIdentityProvider>> providers =
      std::make_shared<const std::vector<auth::identity::PeerIdentityProvider>>();
  // Exact addresses of immediate peers allowed to send a PROXY v2 preamble.
  std::set<net::IpAddress> trusted_proxies;
  // Largest PROXY v2 preamble accepted; at least its 16-byte header.
  size_t max_proxy_protocol_bytes = 536;
  // Resolver slots of one listener.
  size_t max_concurrent_resolutions = 64;
  // Maps a connection's evidence and `auth` to the caller's context; null
  // when absent.
  std::shared_ptr<const auth::identity::PeerAuthenticateFn> authenticate;
  // Every connection must begin with a PROXY v2 preamble from a trusted proxy.
  bool require_proxy_protocol = false;

  static TcpIdentityOptions Default() { return {}; }

  // Nothing, or the first rule the options break:
  //   "TCP proxy and identity limits must be positive"            (InvalidInput)
  //   "PROXY v2 requires at least one exact trusted proxy address" (InvalidInput)
  //   an invalid iroh_issuer: kind Other carrying the "ValueError"
  //     "Iroh issuer must be a non-empty Unicode string without controls"
  //   "Iroh proxy identity requires required PROXY v2"             (InvalidInput)
  std::expected<void, io::IoError> Validate() const;
};

}  // namespace tazu_rpc::tcp
