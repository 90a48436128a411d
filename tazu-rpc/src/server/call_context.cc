/*
 * Gathers what a handler may know about its call: the server's id, the request's envelope, the
 * caller's authentication and the transport. The two factories run the same constructor and then
 * add what only their kind of call has, connection holds or cookies. Handlers write logs and tick
 * metadata through const methods into buffers behind shared pointers, each under its own mutex,
 * and the serving side takes them out again.
 */
#include "tazu_rpc/server/call_context.h"

#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::server {

CallContext::CallContext(const RpcServer& server, const Request& request, auth::AuthContext auth,
                         auth::SharedPeerEvidence peer_evidence)
    : server_id_(server.server_id()),
      method_(request.method),
      request_id_(request.request_id),
      auth_(std::move(auth)),
      metadata_(request.metadata),
      peer_evidence_(std::move(peer_evidence)),
      transport_kind_(server.transport_kind_byte()) {
  // The log buffer and the tick metadata live and die together with the
  // call: one allocation holds both.
  struct Shared {
    LogBuffer logs;
    TickMetadata tick_metadata;
  };
  auto shared = std::make_shared<Shared>();
  TickMetadata* tick_metadata = &shared->tick_metadata;
  // Both pointers alias the one allocation and share its reference count, so holding either keeps
  // the log buffer and the tick metadata alive.
  logs_ = std::shared_ptr<LogBuffer>(shared, &shared->logs);
  tick_metadata_ = std::shared_ptr<TickMetadata>(std::move(shared), tick_metadata);
}

CallContext CallContext::for_request_on_connection(const RpcServer& server, const Request& request,
                                                   const auth::ConnectionContext& connection) {
  CallContext context(server, request, connection.auth, connection.peer_evidence);
  context.holds_ = connection.holds;
  return context;
}

CallContext CallContext::with_auth_cookies(const RpcServer& server, const Request& request,
                                           auth::AuthContext auth, auth::SharedPeerEvidence peer_evidence,
                                           std::map<std::string, std::string> cookies) {
  CallContext context(server, request, std::move(auth), std::move(peer_evidence));
  context.auth_cookies_ = std::move(cookies);
  return context;
}

void CallContext::log(log::LogMessage message) const {
  std::lock_guard lock(logs_->mu);
  logs_->messages.push_back(std::move(message));
}

// Swapping hands each message out once and keeps the lock short. A second drain with nothing
// logged in between returns an empty vector.
std::vector<log::LogMessage> CallContext::drain_logs() const {
  std::vector<log::LogMessage> out;
  std::lock_guard lock(logs_->mu);
  out.swap(logs_->messages);
  return out;
}

void CallContext::set_tick_metadata(MetadataMap metadata) const {
  MetadataMap old;
  {
    std::lock_guard lock(tick_metadata_->mu);
    old.swap(tick_metadata_->map);
    tick_metadata_->map = std::move(metadata);
  }
  // `old` is released here, outside the lock.
}

// Returns a copy made under the lock; a reference would be read while set_tick_metadata() swaps
// the map on another thread.
MetadataMap CallContext::tick_metadata() const {
  std::lock_guard lock(tick_metadata_->mu);
  return tick_metadata_->map;
}

}  // namespace tazu_rpc::server
