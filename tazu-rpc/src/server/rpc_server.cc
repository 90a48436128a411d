/*
 * Builds servers and holds what every connection shares: the method table, the protocol hashes and
 * the last reported transport. The builder collects settings in a chain and build() moves them
 * into a new server, so a builder serves once. Methods are registered next, before serving starts,
 * because the table is read without a lock. Hashes are then computed on first use and kept, and
 * transport changes are passed to the listener.
 */
#include "tazu_rpc/server/rpc_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "tazu_rpc/crypto/digest.h"
#include "tazu_rpc/reflection/protocol_hash.h"
#include "tazu_rpc/reflection/reflection.h"

namespace tazu_rpc::server {
namespace {

std::string RandomServerId() {
  uint8_t bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator is unavailable: fall back to the OS-seeded one;
    // a server id names a server, it guards nothing.
    std::random_device device;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
  }
  // Six bytes give an id of twelve hex digits.
  return crypto::LowerHex(bytes, sizeof bytes);
}

}  // namespace

RpcServerBuilder RpcServerBuilder::New(std::string server_id) {
  RpcServerBuilder builder;
  builder.server_id_ = std::move(server_id);
  return builder;
}

RpcServerBuilder RpcServerBuilder::server_version(std::string version) && {
  server_version_ = std::move(version);
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::protocol_name(std::string name) && {
  protocol_name_ = std::move(name);
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::protocol_version(std::string version) && {
  protocol_version_ = std::move(version);
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::with_hook(std::shared_ptr<hooks::DispatchHook> hook) && {
  hook_ = std::move(hook);
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::with_external_location(external::ExternalLocationConfig config) && {
  external_location_ = std::make_shared<const external::ExternalLocationConfig>(std::move(config));
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::with_identity_impl(
    std::shared_ptr<const token_identity::IdentityImpl> impl) && {
  identity_impl_ = std::move(impl);
  return std::move(*this);
}

RpcServerBuilder RpcServerBuilder::with_transport_listener(TransportListener listener) && {
  transport_listener_ = std::make_shared<const TransportListener>(std::move(listener));
  return std::move(*this);
}

std::shared_ptr<RpcServer> RpcServerBuilder::build() && {
  std::shared_ptr<RpcServer> server(new RpcServer());
  // An id that was set is kept even when empty, and only an unset one is replaced by a random id.
  // The protocol name differs: an empty one also falls back to the default.
  server->server_id_ = server_id_ ? std::move(*server_id_) : RandomServerId();
  server->server_version_ = server_version_.value_or("");
  server->protocol_version_ = protocol_version_.value_or("");
  server->protocol_name_ = protocol_name_ && !protocol_name_->empty()
                               ? std::move(*protocol_name_)
                               : std::string(kDefaultProtocolName);
  if (identity_impl_) {
    // When no binding comes back, identity_binding_ stays null and the server runs without the
    // identity protocol.
    if (auto binding = token_identity::IdentityBinding::New(std::move(identity_impl_))) {
      server->identity_binding_ =
          std::make_shared<const token_identity::IdentityBinding>(std::move(*binding));
    }
  }
  server->hook_ = std::move(hook_);
  server->transport_listener_ = std::move(transport_listener_);
  server->external_location_ = std::move(external_location_);
  return server;
}

void RpcServer::register_method(MethodInfo method) {
  // The key is copied first because `method` is moved in the same call. Registering a name again
  // replaces the earlier method.
  std::string key = method.name;
  methods_.insert_or_assign(std::move(key), std::move(method));
}

// The pointer refers into the method table and is null for an unknown name; replacing that method
// changes what it points at.
const MethodInfo* RpcServer::method(std::string_view name) const {
  const auto it = methods_.find(std::string(name));
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> RpcServer::sorted_method_names() const {
  return SortedMethodNames(methods_);
}

// Names the protocols a client may ask for, as listed in refusals: the own one first, then
// reflection, then identity if it is bound.
std::vector<std::string> RpcServer::hosted_protocol_names() const {
  std::vector<std::string> names{protocol_name_, std::string(kReflectionProtocol)};
  if (identity_binding_) names.emplace_back(kIdentityProtocol);
  return names;
}

const std::string& RpcServer::protocol_hash() const {
  // Concurrent first callers wait for one computation. It covers the methods registered by then,
  // and later ones do not change it, unlike dispatch_reflection(), which computes its hash per
  // call. If hashing returns an error, the hash stays empty and is not tried again.
  std::call_once(protocol_hash_once_, [this] {
    auto hash = reflection::binding_hash(protocol_name_, methods_);
    if (hash) protocol_hash_ = std::move(*hash);
  });
  return protocol_hash_;
}

const std::string& RpcServer::reflection_hash() const {
  std::call_once(reflection_hash_once_, [this] {
    auto hash = reflection::binding_hash(kReflectionProtocol, reflection::reflection_methods());
    if (hash) reflection_hash_ = std::move(*hash);
  });
  return reflection_hash_;
}

void RpcServer::notify_transport(TransportKind kind, bool capability) const {
  // Held throughout, so reports reach the listener one at a time and in the order in which they
  // are recorded.
  std::lock_guard notify(notify_lock_);
  const auto flag = static_cast<uint8_t>(capability ? 1 : 0);
  {
    std::lock_guard state(transport_state_lock_);
    // A flag of 2 means that nothing has been reported yet, so the first report always goes
    // through. After that only changes do: the same kind with capability true twice calls the
    // listener once, and a following false calls it again.
    if (transport_flag_ != 2 && transport_kind_ == static_cast<uint8_t>(kind) && transport_flag_ == flag) {
      return;
    }
  }
  // Called without the state lock, so the listener can ask for transport_kind_byte(), which still
  // gives the previous value. The new state is recorded only after the listener returns; if it
  // throws, the same report is delivered again next time.
  if (transport_listener_) (*transport_listener_)(kind, TransportCapabilities{capability});
  std::lock_guard state(transport_state_lock_);
  transport_kind_ = static_cast<uint8_t>(kind);
  transport_flag_ = flag;
}

uint8_t RpcServer::transport_kind_byte() const {
  std::lock_guard state(transport_state_lock_);
  return transport_flag_ == 2 ? kNoTransportReported : transport_kind_;
}

}  // namespace tazu_rpc::server
