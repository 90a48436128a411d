// RpcServerBuilder and RpcServer: one server with its identity texts, its own
// protocol, the dispatch hook, the external-location settings and the method
// table, shared by every transport that serves it.
//
// Life cycle: build() the server, register_method() every method (needs
// exclusive access), then share it read-only (std::shared_ptr<const
// RpcServer>). From then on only three things change: the two protocol hashes
// (computed once, on first use) and the last transport report.
//
// Lock order: the notify lock, then the transport-state lock, never the
// reverse; call contexts take the transport-state lock alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/hooks/call_statistics.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/token_identity.h"
#include "tazu_rpc/server/transport.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/request_limits.h"

namespace tazu_rpc::server {

struct Request;
class CallContext;
class CancellationSignal;

inline constexpr std::string_view kReflectionProtocol = "tazu_rpc.Reflection.v1";
inline constexpr std::string_view kIdentityProtocol = token_identity::kIdentityProtocol;
// The own protocol name of a server built without one.
inline constexpr std::string_view kDefaultProtocolName = "Service";

class RpcServer;

// Every step consumes the builder and answers it.
class RpcServerBuilder {
 public:
  // A builder without a server id: build() draws a random one.
  RpcServerBuilder() = default;
  // A builder with `server_id` (used as given, even when empty).
  static RpcServerBuilder New(std::string server_id);

  RpcServerBuilder server_version(std::string version) &&;
  RpcServerBuilder protocol_name(std::string name) &&;
  RpcServerBuilder protocol_version(std::string version) &&;
  RpcServerBuilder with_hook(std::shared_ptr<hooks::DispatchHook> hook) &&;
  RpcServerBuilder with_external_location(external::ExternalLocationConfig config) &&;
  RpcServerBuilder with_identity_impl(std::shared_ptr<const token_identity::IdentityImpl> impl) &&;
  RpcServerBuilder with_transport_listener(TransportListener listener) &&;

  // Cannot fail. Without a server id, the id is 12 lowercase hexadecimal
  // digits of 6 random bytes; without a (non-empty) protocol name the name
  // is "Service".
  std::shared_ptr<RpcServer> build() &&;

 private:
  std::optional<std::string> server_id_;
  std::optional<std::string> server_version_;
  std::optional<std::string> protocol_name_;
  std::optional<std::string> protocol_version_;
  std::shared_ptr<const token_identity::IdentityImpl> identity_impl_;
  std::shared_ptr<hooks::DispatchHook> hook_;
  std::shared_ptr<const TransportListener> transport_listener_;
  std::shared_ptr<const external::ExternalLocationConfig> external_location_;
};

class RpcServer {
 public:
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  const std::string& server_id() const { return server_id_; }
  // Empty when the builder had none.
  const std::string& server_version() const { return server_version_; }
  const std::string& protocol_name() const { return protocol_name_; }
  // Empty when the builder had none.
  const std::string& protocol_version() const { return protocol_version_; }
  const MethodTable& methods() const { return methods_; }
  const std::shared_ptr<const token_identity::IdentityBinding>& identity_binding() const {
    return identity_binding_;
  }
  const std::shared_ptr<hooks::DispatchHook>& hook() const { return hook_; }
  const std::shared_ptr<const external::ExternalLocationConfig>& external_location() const {
    return external_location_;
  }

  // Stores `method` under its name, replacing an entry of the same name.
  // Only before the server is shared.
  void register_method(MethodInfo method);
  // The method of exactly this name, or null.
  const MethodInfo* method(std::string_view name) const;
  // The registered names in ascending byte order.
  std::vector<std::string> sorted_method_names() const;
  // The own protocol, "tazu_rpc.Reflection.v1", then "tazu_rpc.Identity.v1"
  // when the server has an identity binding.
  std::vector<std::string> hosted_protocol_names() const;

  // binding_hash of the own protocol and its methods, computed on first use;
  // empty when it cannot be computed. Read it only after registration.
  const std::string& protocol_hash() const;
  // binding_hash of the reflection protocol, computed on first use.
  const std::string& reflection_hash() const;

  // Records a transport report; the listener is told only about changes.
  // Const: the report is guarded state of its own, so transports holding a
  // shared, immutable server may make it.
  void notify_transport(TransportKind kind, bool capability) const;
  // The last reported kind as its byte, or 255 when none was reported.
  uint8_t transport_kind_byte() const;

  // --- Dispatch on a connection ---

  // Runs the unary handler of `method` and writes the whole answer onto
  // `writer`: one log batch per message the handler logged, then the result
  // (externalised when the server has an external location and the batch is
  // worth it) or the error batch. A handler error, or an exception escaping
  // the handler ("RuntimeError" "handler panicked"), is answered in band,
  // moved into `reported_error` and the call succeeds; on success the output
  // counters of `statistics` are set. An error result means writing failed.
  Result<void> dispatch_unary(wire::ByteSink& writer, const Request& request, const MethodInfo& method,
                              const CallContext& context, hooks::SharedCallStatistics& statistics,
                              std::optional<RpcError>& reported_error) const;

  // Answers one call of "tazu_rpc.Reflection.v1" (describe, list_protocols,
  // or an error answer for anything else). An error result means the answer
  // could not be assembled or written.
  Result<void> dispatch_reflection(wire::ByteSink& writer, const Request& request) const;

  // dispatch_reflection inside the dispatch hook: the HTTP transport calls it
  // with its response buffer, the serve loop with the connection's sink.
  // Without a hook it is dispatch_reflection alone. The end is reported for
  // every start, with the write error when the answer could not be written.
  Result<void> dispatch_reflection_with_hook(wire::ByteSink& buffer, const Request& request,
                                             const CallContext& context) const;

  // Runs `dispatch` (a dispatch_unary or stream dispatch of the call, which
  // fills the reported error it is given) inside an ExternalizedScope and,
  // when the server has a hook, between on_dispatch_start and
  // on_dispatch_end. `method_type` is "unary" or "stream"; a stream call gets
  // a fresh stream id. The end is reported for every start: with the
  // reported error when the answer was written, and with the write error
  // when it was not (the connection is then abandoned by the caller).
  using DispatchFn = std::function<Result<void>(std::optional<RpcError>& reported_error)>;
  Result<void> dispatch_with_hook(const Request& request, std::string_view method_type,
                                  const CallContext& context, hooks::SharedCallStatistics& statistics,
                                  const DispatchFn& dispatch) const;

  // Runs one stream call on a connection (see stream/dispatch.h): the
  // handler, then one turn per input batch read from `reader`, each answered
  // on `writer`. Success means the call's streams were written completely and
  // the client's input stream read to its end; a call that failed was
  // answered in band and its error moved into `reported_error`. An error
  // result means the connection failed under the call (a write or flush
  // failed, or the client's input stream could not be read, in which case an
  // error batch carrying the read error was written first when possible);
  // the caller ends the connection.
  Result<void> dispatch_stream(wire::ByteSource& reader, wire::ByteSink& writer,
                               const Request& request, const MethodInfo& method,
                               const CallContext& context, hooks::SharedCallStatistics& statistics,
                               std::optional<RpcError>& reported_error) const;

  // --- Serve loops (see serve_loop.h) ---

  // Serves request streams on one TCP connection until the client closes it
  // between requests or the connection fails; a failure is logged as the
  // warn event "serve loop terminating connection on error". What one
  // request may hold is bounded by `limits` (wire/request_limits.h).
  void serve_with_context(wire::ByteSource& reader, wire::ByteSink& writer,
                          auth::ConnectionContext connection,
                          const wire::RequestLimits& limits = {}) const;
  // The same loop for one peer-to-peer stream: it stops before reading a
  // request once `cancelled` is set, and discards a failure silently.
  void serve_with_cancellation(wire::ByteSource& reader, wire::ByteSink& writer,
                               auth::ConnectionContext connection, const CancellationSignal& cancelled,
                               const wire::RequestLimits& limits = {}) const;

 private:
  friend class RpcServerBuilder;
  RpcServer() = default;

  std::string server_id_;
  std::string server_version_;
  std::string protocol_name_;
  std::string protocol_version_;
  MethodTable methods_;
  mutable std::once_flag protocol_hash_once_;
  mutable std::string protocol_hash_;
  mutable std::once_flag reflection_hash_once_;
  mutable std::string reflection_hash_;
  std::shared_ptr<const token_identity::IdentityBinding> identity_binding_;
  std::shared_ptr<hooks::DispatchHook> hook_;
  std::shared_ptr<const TransportListener> transport_listener_;
  mutable std::mutex notify_lock_;
  mutable std::mutex transport_state_lock_;
  mutable uint8_t transport_kind_ = 0;
  // 2 until the first report, then the capability flag as 0 or 1.
  mutable uint8_t transport_flag_ = 2;
  std::shared_ptr<const external::ExternalLocationConfig> external_location_;
};

}  // namespace tazu_rpc::server
