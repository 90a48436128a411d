/*
 * Carries one stream request's access record from the start hook to the moment the response size
 * is known. begin fills the call description and runs the start hook; finish_stream_record runs
 * the end hook and hands any deferred work to the response. emit_deferred_access_records then
 * flushes that work with the final body length.
 */
#include "tazu_rpc/http/access_record.h"

#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {

std::optional<StreamAccessRecord> StreamAccessRecord::begin(
    const server::RpcServer& server, const server::Request& request, const auth::AuthContext& auth,
    const HeaderMap& request_headers, std::string_view method_type, std::string_view stream_id,
    uint64_t body_length, const arrow::RecordBatch* request_batch) {
  const std::shared_ptr<hooks::DispatchHook>& hook = server.hook();
  if (!hook) return std::nullopt;
  StreamAccessRecord record{
      .info = hooks::DispatchInfo::from_request(server, request, method_type, auth),
      .hook = hook,
      .sink = hooks::AccessSink::New(),
      .token = 0,
      .statistics = {},
  };
  // The client's request id replaces the one from the request only if it is non-empty and visible
  // ASCII.
  if (auto id = request_headers.first("x-request-id");
      id && !id->empty() && is_visible_header_value(*id)) {
    record.info.request_id = std::string(*id);
  }
  record.info.stream_id = std::string(stream_id);
  record.info.request_bytes = body_length;
  record.info.deferral = record.sink;
  if (request_batch && hook->reads_request_data()) {
    if (auto bytes = server::serialize_request_batch(*request_batch)) {
      record.info.request_data = std::move(*bytes);
    }
  }
  // Runs last so that the hook sees the complete info, and its token is kept for the matching end
  // call.
  record.token = hook->on_dispatch_start(record.info);
  return record;
}

void finish_stream_record(std::optional<StreamAccessRecord> record, const RpcError* error,
                          HttpResponse& response) {
  if (!record) return;
  // The end hook must come first, because attach_access_sink ignores a sink with nothing pending.
  record->hook->on_dispatch_end(record->token, record->info, error, record->statistics);
  attach_access_sink(response, record->sink);
}

void attach_access_sink(HttpResponse& response, hooks::AccessSink sink) {
  if (sink.is_empty()) return;
  response.access_sink = std::move(sink);
}

void emit_deferred_access_records(HttpResponse& response, uint64_t body_length) {
  if (!response.access_sink) return;
  hooks::AccessSink sink = std::move(*response.access_sink);
  // Cleared before the flush, so a second call for the same response does nothing.
  response.access_sink.reset();
  sink.flush(body_length);
}

}  // namespace tazu_rpc::http
