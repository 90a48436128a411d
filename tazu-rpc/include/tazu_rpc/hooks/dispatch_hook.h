// DispatchHook: the server's optional observer of every dispatched call.
//
// Every call that reaches dispatch is wrapped in two hook calls: start with a
// DispatchInfo describing the call, answering a token, then end with the same
// token and info, the error the client was answered with (if any) and the
// call's statistics. Calls of many threads interleave freely; the token, not
// the order, pairs a start with its end. Whoever calls on_dispatch_start
// calls on_dispatch_end for the same token exactly once, also when the
// answer could not be written (then with that write error), so that a hook
// that keeps per-call state never leaks it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/record_batch.h"
#include "tazu_rpc/hooks/access_sink.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/hooks/call_statistics.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::server {
class RpcServer;
struct Request;
}  // namespace tazu_rpc::server

namespace tazu_rpc::hooks {

// The description of one dispatched call.
struct DispatchInfo {
  // Size of the request body; the HTTP transport sets it.
  std::optional<uint64_t> request_bytes;
  std::string method;
  std::string server_id;
  // The addressed protocol as the server resolves it (see from_request).
  std::string protocol;
  std::string protocol_hash;
  std::string protocol_version;
  std::string request_id;
  std::string principal;
  std::string auth_domain;
  // Peer address, for transports that fill it.
  std::string remote_addr;
  // The request batch as an IPC stream (serialize_request_batch).
  std::vector<uint8_t> request_data;
  // Id of a stream call; empty for unary calls.
  std::string stream_id;
  // "unary" or "stream".
  std::string_view method_type;
  // The request's metadata, shared with the request.
  SharedMetadata request_metadata;
  std::map<std::string, std::string> claims;
  // The serialised stream state handed to the client with this request
  // (HTTP streamed calls); empty when none was issued.
  std::vector<uint8_t> state_bytes;
  // Bytes the call moved to external storage; set when the call ends.
  uint64_t externalized_bytes = 0;
  // Sink for deferred access work; the HTTP transport sets one.
  std::optional<AccessSink> deferral;
  bool authenticated = false;
  // The request cancelled its stream (HTTP exchanges).
  bool cancelled = false;

  // Protocol fields by the request's protocol: "tazu_rpc.Identity.v1" on a
  // server with an identity binding gets that name, the binding's hash and
  // an empty version; "tazu_rpc.Reflection.v1" that name, the server's
  // reflection hash and an empty version; anything else (empty and unknown
  // protocols included) the server's own name, hash and version.
  static DispatchInfo from_request(const server::RpcServer& server, const server::Request& request,
                                   std::string_view method_type, const auth::AuthContext& auth);
};

class DispatchHook {
 public:
  virtual ~DispatchHook() = default;
  // Whether the hook reads DispatchInfo::request_data. Serialising the
  // request batch costs every call an encoding and its allocations, so a
  // hook that never looks at it says so and the field stays empty.
  virtual bool reads_request_data() const { return true; }
  // Answers the token that identifies the call to this hook.
  virtual uint64_t on_dispatch_start(const DispatchInfo& info) = 0;
  virtual void on_dispatch_end(uint64_t token, const DispatchInfo& info, const RpcError* error,
                               const CallStatistics& statistics) = 0;
};

}  // namespace tazu_rpc::hooks

namespace tazu_rpc::server {

// The request batch (without its envelope, which lives in the request's
// metadata) as a complete IPC stream: schema message, the batch, end marker.
// A writer failure is an I/O error of kind "other" with the Arrow error's
// text.
std::expected<std::vector<uint8_t>, io::IoError> serialize_request_batch(const arrow::RecordBatch& batch);

// DispatchInfo::from_request, then request_data from serialize_request_batch
// (left empty when that fails, or when `with_request_data` is false), then a
// fresh stream id for "stream" calls.
hooks::DispatchInfo prepare_dispatch_info(const RpcServer& server, const Request& request,
                                          std::string_view method_type, const auth::AuthContext& auth,
                                          bool with_request_data = true);

}  // namespace tazu_rpc::server
