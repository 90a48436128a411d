#include "tazu_rpc/server/unary_dispatch.h"

#include <exception>

#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::server {
namespace {

RpcError HandlerPanicked() { return RpcError("RuntimeError", "handler panicked"); }

// Runs the handler; an exception escaping it becomes "handler panicked" and
// its payload is discarded.
Result<arrow::RecordBatchPtr> RunGuarded(const UnaryHandler& handler, const Request& request,
                                         const CallContext& context) {
  try {
    return handler(request, context);
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

// The pointer batch to send instead of `batch`, or nothing when the batch goes
// inline (not worth moving, or externalising failed: the failure is dropped
// and the client gets the batch itself).
std::optional<external::PointerBatch> OfferForExternalisation(const arrow::RecordBatchPtr& batch,
                                                              const arrow::SchemaPtr& schema,
                                                              const external::ExternalLocationConfig& config) {
  auto prepared = external::prepare_externalized_batch(batch, schema, nullptr, config, false);
  if (!prepared || !prepared->has_value()) return std::nullopt;
  auto pointer = external::upload_prepared(std::move(**prepared), config);
  if (!pointer) return std::nullopt;
  return std::move(*pointer);
}

}  // namespace

Result<void> write_error_stream(wire::ByteSink& writer, const arrow::SchemaPtr& schema,
                                const RpcError& error, std::string_view server_id,
                                std::string_view request_id) {
  TAZU_ASSIGN_OR_RETURN(auto stream, wire::IpcStreamWriter::Open(writer, schema));
  EnvelopeMeta envelope(server_id, request_id);
  const MetadataMap& metadata = envelope.error(error);
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, wire::EmptyBatch(schema));
  TAZU_RETURN_NOT_OK(stream->WriteBatch(*batch, &metadata));
  return stream->Finish();
}

Result<void> send_single_batch(wire::ByteSink& writer, const arrow::RecordBatch& batch,
                               const MetadataMap& metadata) {
  TAZU_ASSIGN_OR_RETURN(auto stream, wire::IpcStreamWriter::Open(writer, batch.schema()));
  TAZU_RETURN_NOT_OK(stream->WriteBatch(batch, &metadata));
  return stream->Finish();
}

Result<void> RpcServer::dispatch_unary(wire::ByteSink& writer, const Request& request,
                                       const MethodInfo& method, const CallContext& context,
                                       hooks::SharedCallStatistics& statistics,
                                       std::optional<RpcError>& reported_error) const {
  // The handler runs before anything is written; its logs are taken
  // after it returned, so everything it logged reaches the answer.
  Result<arrow::RecordBatchPtr> outcome = method.unary_handler
                                              ? RunGuarded(*method.unary_handler, request, context)
                                              : errors::Fail(HandlerPanicked());
  const std::vector<log::LogMessage> logs = context.drain_logs();

  // The answer: schema message, the handler's log batches, then the result
  // batch or the error batch.
  EnvelopeMeta envelope(server_id_, request.request_id);
  const arrow::SchemaPtr& schema = method.result_schema;
  TAZU_ASSIGN_OR_RETURN(auto stream, wire::IpcStreamWriter::Open(writer, schema));
  if (!logs.empty() || !outcome) {
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(schema));
    for (const log::LogMessage& message : logs) {
      TAZU_RETURN_NOT_OK(stream->WriteBatch(*empty, &envelope.log(message)));
    }
    if (!outcome) {
      // A write failure drops the handler's error.
      TAZU_RETURN_NOT_OK(stream->WriteBatch(*empty, &envelope.error(outcome.error())));
      TAZU_RETURN_NOT_OK(stream->Finish());
      reported_error = std::move(outcome).error();
      return {};
    }
  }

  // The result batch (a zero-row one when the handler answered none), or the
  // pointer to it when it was moved to external storage.
  arrow::RecordBatchPtr result = std::move(*outcome);
  if (!result) {
    TAZU_ASSIGN_OR_RETURN(result, wire::EmptyBatch(schema));
  }
  const auto rows = static_cast<uint64_t>(result->num_rows());
  statistics.update([rows](hooks::CallStatistics& s) {
    s.output_batches = 1;
    s.output_rows = rows;
  });
  std::optional<external::PointerBatch> pointer;
  if (external_location_) pointer = OfferForExternalisation(result, schema, *external_location_);
  if (pointer) {
    TAZU_RETURN_NOT_OK(stream->WriteBatch(*pointer->batch, &pointer->metadata));
  } else {
    TAZU_RETURN_NOT_OK(stream->WriteBatch(*result, nullptr));
  }
  return stream->Finish();
}

Result<void> RpcServer::dispatch_with_hook(const Request& request, std::string_view method_type,
                                           const CallContext& context,
                                           hooks::SharedCallStatistics& statistics,
                                           const DispatchFn& dispatch) const {
  std::optional<hooks::DispatchInfo> info;
  uint64_t token = 0;
  if (hook_) {
    info = prepare_dispatch_info(*this, request, method_type, context.auth(),
                                 hook_->reads_request_data());
    token = hook_->on_dispatch_start(*info);
  }
  external::ExternalizedScope scope = external::ExternalizedScope::New();
  std::optional<RpcError> reported_error;
  Result<void> result = dispatch(reported_error);
  const uint64_t externalized = scope.finish();
  if (info) {
    info->externalized_bytes = externalized;
    const hooks::CallStatistics snapshot = statistics.snapshot();
    // A start is always paired with its end: when the answer could not be
    // written, the hook learns of it through the write error, so that it
    // never keeps per-call state for a client that went away.
    const RpcError* error = !result ? &result.error() : (reported_error ? &*reported_error : nullptr);
    hook_->on_dispatch_end(token, *info, error, snapshot);
  }
  return result;
}

}  // namespace tazu_rpc::server
