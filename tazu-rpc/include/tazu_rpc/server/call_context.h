// CallContext: what a handler knows about its call besides the request.
//
// Each transport builds one per call: who called (the AuthContext and the
// connection's peer evidence), the ids, the request's metadata, the last
// transport report of the server, and, over HTTP, the cookies, budgets and
// sticky sink. Two buffers are shared between the handler and the dispatch,
// each behind its own lock (never held together): the log messages queued
// for the client, drained by the dispatch after the handler (and after every
// stream turn), and the metadata of the current stream input batch.
//
// Everything but the two buffers is read-only after construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/log_message.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/server/call_cancellation.h"
#include "tazu_rpc/server/connection_holds.h"
#include "tazu_rpc/sticky_sink.h"

namespace tazu_rpc::server {

class RpcServer;
struct Request;

class CallContext {
 public:
  // For the connection transports: the connection's authentication and
  // evidence are copied (the evidence shared). No budgets, no cookies, no
  // sticky sink.
  static CallContext for_request_on_connection(const RpcServer& server, const Request& request,
                                               const auth::ConnectionContext& connection);
  // For the HTTP transport, which then sets the budgets and the sticky sink.
  static CallContext with_auth_cookies(const RpcServer& server, const Request& request,
                                       auth::AuthContext auth, auth::SharedPeerEvidence peer_evidence,
                                       std::map<std::string, std::string> cookies);

  // Largest response the client accepts (HTTP only).
  std::optional<uint64_t> accepted_max_response_bytes;
  // Response size budget of this call (HTTP only).
  std::optional<uint64_t> response_budget;

  const std::string& server_id() const { return server_id_; }
  const std::string& method() const { return method_; }
  const std::string& request_id() const { return request_id_; }
  const auth::AuthContext& auth() const { return auth_; }
  const SharedMetadata& metadata() const { return metadata_; }
  const auth::SharedPeerEvidence& peer_evidence() const { return peer_evidence_; }
  const std::map<std::string, std::string>& auth_cookies() const { return auth_cookies_; }
  const std::shared_ptr<StickySink>& sticky() const { return sticky_; }
  // The TransportKind byte last reported to the server when the context was
  // built, or 255 when none had been reported.
  uint8_t transport_kind() const { return transport_kind_; }
  // The connection's holds (connection_holds.h), where the transport asks
  // for them; null otherwise (HTTP, or a transport that does not ask).
  const std::shared_ptr<ConnectionHolds>& connection_holds() const { return holds_; }

  // Tripped when nobody waits for the answer any more (call_cancellation.h);
  // null where the transport cannot tell (only HTTP sets one).
  const std::shared_ptr<CallCancellation>& cancellation() const { return cancellation_; }

  void set_sticky(std::shared_ptr<StickySink> sticky) { sticky_ = std::move(sticky); }
  void set_cancellation(std::shared_ptr<CallCancellation> cancellation) {
    cancellation_ = std::move(cancellation);
  }

  // Queues a message for the client (callable from any thread).
  void log(log::LogMessage message) const;
  // Every queued message, oldest first; the queue is left empty.
  std::vector<log::LogMessage> drain_logs() const;

  // Replaces the metadata of the current stream input batch.
  void set_tick_metadata(MetadataMap metadata) const;
  // A copy of the current stream input batch's metadata (empty until set).
  MetadataMap tick_metadata() const;

 private:
  struct LogBuffer {
    std::mutex mu;
    std::vector<log::LogMessage> messages;
  };
  struct TickMetadata {
    std::mutex mu;
    MetadataMap map;
  };

  CallContext(const RpcServer& server, const Request& request, auth::AuthContext auth,
              auth::SharedPeerEvidence peer_evidence);

  std::string server_id_;
  std::string method_;
  std::string request_id_;
  auth::AuthContext auth_;
  SharedMetadata metadata_;
  auth::SharedPeerEvidence peer_evidence_;
  std::shared_ptr<ConnectionHolds> holds_;
  std::shared_ptr<LogBuffer> logs_;
  std::shared_ptr<TickMetadata> tick_metadata_;
  std::map<std::string, std::string> auth_cookies_;
  std::shared_ptr<StickySink> sticky_;
  std::shared_ptr<CallCancellation> cancellation_;
  uint8_t transport_kind_ = 255;
};

}  // namespace tazu_rpc::server
