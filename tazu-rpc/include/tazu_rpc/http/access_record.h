// Access records of HTTP calls: the dispatch hook's start/end pair around
// one HTTP request, and the deferred access work that waits for the size of
// the body as sent.
//
// When the server has a dispatch hook, each call request (a unary call, or
// one request of a streamed call) is reported with on_dispatch_start once it
// passed its checks and on_dispatch_end once its answer is built. A hook may
// defer work on the request's AccessSink (through DispatchInfo::deferral);
// the sink then travels with the answer until the outer request layer knows
// how many body bytes it sends, and runs the work with that count. A sink
// that is never emitted runs its work with the count absent when dropped.
// Without a hook no record is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "arrow/record_batch.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/hooks/access_sink.h"
#include "tazu_rpc/hooks/call_statistics.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"

namespace tazu_rpc::server {
class RpcServer;
struct Request;
}  // namespace tazu_rpc::server

namespace tazu_rpc::http {

struct StreamAccessRecord {
  hooks::DispatchInfo info;
  std::shared_ptr<hooks::DispatchHook> hook;
  hooks::AccessSink sink;
  uint64_t token = 0;
  hooks::CallStatistics statistics;

  // Builds the DispatchInfo (method type `method_type`: "unary" or
  // "stream"), applies the x-request-id header (when present, not empty and
  // visible ASCII it replaces the request's id), sets the stream id (may be
  // empty), the body length, a new sink and, when `request_batch` is given,
  // the request data; then calls on_dispatch_start. Nothing without a hook.
  static std::optional<StreamAccessRecord> begin(
      const server::RpcServer& server, const server::Request& request,
      const auth::AuthContext& auth, const HeaderMap& request_headers, std::string_view method_type,
      std::string_view stream_id, uint64_t body_length, const arrow::RecordBatch* request_batch);
};

// Reports the end (with the error written into the answer, if any) and
// hands a non-empty sink to `response`. Nothing without a record.
void finish_stream_record(std::optional<StreamAccessRecord> record, const RpcError* error,
                          HttpResponse& response);

// Puts `sink` into the answer when it holds pending work, replacing a sink
// already there; an empty sink is dropped.
void attach_access_sink(HttpResponse& response, hooks::AccessSink sink);

// Takes the sink out of the answer and flushes it with `body_length`, the
// number of body bytes sent. Nothing without a sink.
void emit_deferred_access_records(HttpResponse& response, uint64_t body_length);

}  // namespace tazu_rpc::http
