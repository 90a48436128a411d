/*
 * Stands between the HTTP routes and the code of a method: its handlers, its stream states and
 * their encoding. The guarded functions turn an exception, or a missing handler, into a
 * RuntimeError result, while errors the method returns itself pass through unchanged. The
 * externalize functions decide whether a batch goes to external storage, hold it against the
 * response cap before uploading, and add its size to a total kept by the caller.
 */
#include "tazu_rpc/http/blocking.h"

#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/dispatch.h"

namespace tazu_rpc::http {

Result<arrow::RecordBatchPtr> guarded_unary_handler(const server::MethodInfo& method,
                                                    const server::Request& request,
                                                    const server::CallContext& context) {
  // Lives until the function returns, so the call's cancellation is in scope for as long as the
  // handler runs.
  const server::CallCancellation::Scope cancellation(context.cancellation());
  try {
    // Thrown inside the try on purpose: it ends in the catch below, as the same error a throwing
    // handler gives.
    if (!method.unary_handler) throw std::logic_error("unary method without a handler");
    return (*method.unary_handler)(request, context);
  } catch (...) {
    // The exception's text is dropped, so nothing from inside the handler reaches the result.
    return errors::Fail("RuntimeError", "handler panicked");
  }
}

// An empty optional means that nothing was uploaded and the batch is still the caller's to send.
Result<std::optional<external::PointerBatch>> externalize_unary_result(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema, const MetadataMap* metadata,
    const external::ExternalLocationConfig& config, std::optional<uint64_t> force_limit,
    const HttpState& state, uint64_t& total, std::string_view method) {
  TAZU_ASSIGN_OR_RETURN(
      auto prepared, external::prepare_externalized_batch(batch, schema, metadata, config, false));
  if (!prepared) {
    // The first attempt left the batch alone. Only a caller with a force_limit asks for a second
    // one, with the last argument true.
    if (!force_limit) return std::nullopt;
    TAZU_ASSIGN_OR_RETURN(
        prepared, external::prepare_externalized_batch(batch, schema, metadata, config, true));
    // The limit itself still fits: with a force_limit of 1000, a batch of 1000 bytes is left alone
    // and one of 1001 goes on to the upload.
    if (!prepared || prepared->ipc_length <= *force_limit) return std::nullopt;
  }
  // Held against this one batch, before the upload, so a refused batch is never stored. Streams
  // count their running total instead.
  if (state.max_externalized_response_bytes &&
      prepared->ipc_length > *state.max_externalized_response_bytes) {
    return errors::Fail(
        external_cap_error(prepared->ipc_length, *state.max_externalized_response_bytes, method));
  }
  total += prepared->ipc_length;
  TAZU_ASSIGN_OR_RETURN(external::PointerBatch pointer,
                        external::upload_prepared(std::move(*prepared), config));
  return pointer;
}

}  // namespace tazu_rpc::http

namespace tazu_rpc::http {
namespace {

// Uses the same words as the unary path, so a caller sees no difference between a missing handler
// and one that threw.
RpcError HandlerPanicked() { return RpcError("RuntimeError", "handler panicked"); }

}  // namespace

Result<stream::StreamResult> guarded_stream_handler(const server::MethodInfo& method,
                                                    const server::Request& request,
                                                    const server::CallContext& context) {
  const server::CallCancellation::Scope cancellation(context.cancellation());
  try {
    if (!method.stream_handler) return errors::Fail(HandlerPanicked());
    return (*method.stream_handler)(request, context);
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

// Takes no call context, so unlike the handlers it runs without a cancellation scope.
Result<stream::StreamStateKind> guarded_state_decoder(const server::MethodInfo& method,
                                                      std::span<const uint8_t> state_bytes) {
  try {
    if (!method.state_decoder) return errors::Fail(HandlerPanicked());
    return (*method.state_decoder)(state_bytes);
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<void> guarded_produce(const stream::StreamStateKind& state, stream::OutputCollector& out,
                             const server::CallContext& context) {
  const server::CallCancellation::Scope cancellation(context.cancellation());
  try {
    // A state of another kind gives a null pointer here and falls through to the error, so calling
    // this on an exchange stream fails without running anything.
    if (stream::ProducerState* producer = state.producer()) return producer->produce(out, context);
    return errors::Fail(HandlerPanicked());
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<void> guarded_exchange(const stream::StreamStateKind& state, const arrow::RecordBatch& input,
                              stream::OutputCollector& out, const server::CallContext& context) {
  const server::CallCancellation::Scope cancellation(context.cancellation());
  try {
    // The counterpart of guarded_produce: only an exchange state gets the input, and a producer
    // state ends in the error.
    if (stream::ExchangeState* exchange = state.exchange())
      return exchange->exchange(input, out, context);
    return errors::Fail(HandlerPanicked());
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<void> guarded_on_cancel(const stream::StreamStateKind& state, const server::CallContext& context) {
  // Has no try of its own; exceptions are left to the function it calls.
  return stream::guarded_stream_cancel(state, context);
}

Result<std::vector<uint8_t>> guarded_encode_state(const stream::StreamStateKind& state) {
  try {
    // Both kinds of state can be encoded, so each is tried in turn, and a state that is neither is
    // an error rather than empty bytes.
    if (const stream::ProducerState* producer = state.producer()) return producer->encode_state();
    if (const stream::ExchangeState* exchange = state.exchange()) return exchange->encode_state();
    return errors::Fail(HandlerPanicked());
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<std::optional<external::PointerBatch>> externalize_stream_batch(
    const HttpState& state, const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema,
    const MetadataMap* metadata, std::optional<uint64_t> force_limit, uint64_t& total,
    std::string_view method) {
  const std::shared_ptr<const external::ExternalLocationConfig>& config =
      state.server->external_location();
  // Without a configured location nothing is externalized, even when a force_limit is given.
  if (!config) return std::nullopt;
  TAZU_ASSIGN_OR_RETURN(
      auto prepared, external::prepare_externalized_batch(batch, schema, metadata, *config, false));
  if (!prepared) {
    if (!force_limit) return std::nullopt;
    TAZU_ASSIGN_OR_RETURN(
        prepared, external::prepare_externalized_batch(batch, schema, metadata, *config, true));
    if (!prepared || prepared->ipc_length <= *force_limit) return std::nullopt;
  }
  // Read now because prepared is moved into the upload, and the size is needed again after it.
  const uint64_t size = prepared->ipc_length;
  if (state.max_externalized_response_bytes) {
    // Saturating: a sum past 2^64 is over any limit anyway.
    const uint64_t sum = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    // With a cap of 100 and 80 already counted, a batch of 20 reaches 100 and passes; one of 30
    // makes 110 and fails, before anything is uploaded.
    if (sum > *state.max_externalized_response_bytes) {
      return errors::Fail(external_cap_error(sum, *state.max_externalized_response_bytes, method));
    }
  }
  TAZU_ASSIGN_OR_RETURN(external::PointerBatch pointer,
                        external::upload_prepared(std::move(*prepared), *config));
  // Added only once the upload has succeeded, so a failed one does not use up the cap.
  total += size;
  return pointer;
}

Result<external::PointerBatch> fetch_external_request(const arrow::RecordBatchPtr& batch,
                                                      const MetadataMap& metadata,
                                                      const external::ExternalLocationConfig& config) {
  return external::resolve_external_location(batch, metadata, config);
}

MetadataMap strip_framework_tick_metadata(const MetadataMap& metadata) {
  MetadataMap out;
  for (const auto& [key, value] : metadata) {
    // Drops the cancel key and the two token keys and copies every other entry; the metadata
    // passed in is not changed.
    if (key == stream::kCancelKey || key == kCallTokenKey || key == kStateTokenKey) continue;
    out.emplace(key, value);
  }
  return out;
}

}  // namespace tazu_rpc::http
