#include "corvane_server/service/open_binding.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "corvane_server/iroh_lifecycle/iroh_lifecycle.h"

namespace corvane_server::service {
namespace {

// The transport of one anonymous caller's connection, tied to the
// connection's life: when the connection ends, so do the sessions opened on
// it, and their threads and descriptors are freed at once rather than after
// the time-to-live.
class ConnectionTransport {
 public:
  ConnectionTransport(std::weak_ptr<session::SessionManager> manager, std::string id)
      : manager_(std::move(manager)), id_(std::move(id)) {}
  ~ConnectionTransport() {
    // A manager gone or shut down has closed the sessions already.
    if (auto manager = manager_.lock()) (void)manager->close_transport(id_);
  }
  ConnectionTransport(const ConnectionTransport&) = delete;
  ConnectionTransport& operator=(const ConnectionTransport&) = delete;

  const std::string& id() const { return id_; }

 private:
  std::weak_ptr<session::SessionManager> manager_;
  std::string id_;
};

}  // namespace

tazu_rpc::Result<OpenBinding> open_binding(const std::shared_ptr<session::SessionManager>& manager, const std::string& principal,
                                           const tazu_rpc::server::CallContext& context) {
  OpenBinding binding;
  binding.transport_id = iroh_lifecycle::iroh_connection_id(context);
  if (binding.transport_id || context.auth().authenticated) return binding;
  if (const auto& holds = context.connection_holds()) {
    auto transport = holds->tied<ConnectionTransport>([&]() -> std::shared_ptr<ConnectionTransport> {
      auto registered = manager->register_transport(principal, std::nullopt);
      if (!registered) return nullptr;
      return std::make_shared<ConnectionTransport>(manager, std::move(*registered));
    });
    if (!transport) {
      // Refused for the shutdown: the open says so in its own words.
      if (manager->shutting_down()) return binding;
      return tazu_rpc::errors::Fail("RuntimeError", "could not register transport connection");
    }
    binding.transport_id = transport->id();
    // One peer's connections share the peer's part of the anonymous room.
    binding.peer = anonymous_peer(holds->peer_address());
    return binding;
  }
  // Only the HTTP step sets the claim; a connection transport never comes
  // here.
  if (auto claim = context.auth().claims.find(std::string(kPeerAddressClaim));
      claim != context.auth().claims.end()) {
    binding.peer = claim->second;
  }
  return binding;
}

std::optional<std::string> anonymous_peer(std::string_view socket_address) {
  std::string host;
  if (socket_address.starts_with("[")) {
    const size_t close = socket_address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(socket_address.substr(1, close - 1));
  } else {
    host = std::string(socket_address.substr(0, socket_address.rfind(':')));
  }
  // A zone is the link's, not the peer's.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  std::array<unsigned char, 16> bytes{};
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
    if (::inet_ntop(AF_INET, bytes.data(), text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    if (::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  // One host is commonly handed a whole /64: counting its addresses one by
  // one would let it open a quota per address.
  std::memset(bytes.data() + 8, 0, 8);
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text) + "/64";
}

void mark_anonymous_peer(tazu_rpc::auth::AuthContext& auth, const std::optional<std::string>& peer_addr) {
  if (auth.authenticated) return;
  auth.claims.erase(std::string(kPeerAddressClaim));
  if (!peer_addr) return;
  if (auto peer = anonymous_peer(*peer_addr))
    auth.claims.insert_or_assign(std::string(kPeerAddressClaim), std::move(*peer));
}

}  // namespace corvane_server::service
