// What a session opened by a call is tied to, besides its principal.
//
// Every anonymous caller shares one principal, so the per-principal quota
// alone would let one anonymous peer take the room of all of them. An
// anonymous caller therefore counts as the peer it is:
//   - over a connection transport that reports its connections (raw TCP),
//     its sessions are bound to a transport registered for the connection
//     and end with it, as sessions over the peer-to-peer endpoint do - an
//     anonymous caller has no identity to come back under, so nothing could
//     use them after - and count as its peer address when the transport
//     reports one (so that a peer that keeps many connections open counts
//     once), else as the connection;
//   - over HTTP, where a session is used across requests and connections and
//     keeps its lifetime, as its peer address (an IPv6 address by its /64,
//     the block one host is handed), which the HTTP authentication step
//     records in the claim kPeerAddressClaim.
// Authenticated callers keep their sessions' lifetime and count as their
// principal; over QUIC every session is bound to its connection already.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_server/session/manager.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/server/call_context.h"

namespace corvane_server::service {

// The claim under which an anonymous HTTP caller's peer travels.
inline constexpr std::string_view kPeerAddressClaim = "corvane.internal.peer_address";

struct OpenBinding {
  std::optional<std::string> transport_id;
  // The peer an anonymous caller counts as (SessionManager::quota_holder).
  std::optional<std::string> peer;
};

// The binding of an open by `principal` in this call. Fails with
// "RuntimeError" "could not register transport connection" when the
// connection's transport cannot be registered (a gateway shutting down).
tazu_rpc::Result<OpenBinding> open_binding(const std::shared_ptr<session::SessionManager>& manager,
                                           const std::string& principal,
                                           const tazu_rpc::server::CallContext& context);

// The peer text of a socket address text ("1.2.3.4:5", "[::1]:5"): the
// address without its port, an IPv6 address cut to its /64 ("2001:db8::/64"
// and the like); nothing for a text that is no such address.
std::optional<std::string> anonymous_peer(std::string_view socket_address);

// Records the peer of an anonymous HTTP caller in its context (replacing a
// claim of that name); an authenticated context is left alone.
void mark_anonymous_peer(tazu_rpc::auth::AuthContext& auth, const std::optional<std::string>& peer_addr);

}  // namespace corvane_server::service
