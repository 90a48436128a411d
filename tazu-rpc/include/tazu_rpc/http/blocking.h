// Blocking work on the HTTP path: the guards around method-side calls and
// the externalisation of large answer batches.
//
// Every route runs as one blocking section of the runtime (its I/O thread
// leaves the event loop for it, a stand-in serving meanwhile), so work that
// may block (a handler's database call, an object-storage request) runs
// directly on the route's thread: run_blocking only calls it. Keeping one
// call's steps on one thread also keeps the thread-local externalised-byte
// counter (external::ExternalizedScope) exact.
//
// A guarded call turns an exception escaping the method-side code into
// "RuntimeError" "handler panicked", and makes the call context's
// cancellation the thread's current one while it runs, for the work below
// the handler to stop by when the client goes. Externalising and fetching batches are
// not guarded: an exception there reaches the router's panic layer (500).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/stream/state.h"

namespace tazu_rpc::server {
class CallContext;
struct MethodInfo;
struct Request;
}  // namespace tazu_rpc::server

namespace tazu_rpc::http {

struct HttpState;

// Runs `work` on the calling thread, which is inside the route's blocking
// section (see above).
template <typename F>
decltype(auto) run_blocking(F&& work) {
  return std::forward<F>(work)();
}

// The method's unary handler; a method without one, or an exception, is
// "handler panicked".
Result<arrow::RecordBatchPtr> guarded_unary_handler(const server::MethodInfo& method,
                                                    const server::Request& request,
                                                    const server::CallContext& context);

// The batch to send for a unary result: nothing when it goes inline, else
// the pointer batch after the upload. Without force a batch is moved when it
// has rows and its IPC size reaches the threshold; with `force_limit` (the
// response budget) also when its size alone exceeds the limit. Refused with
// external_cap_error when max_externalized_response_bytes is set and the
// payload exceeds it (nothing is uploaded). `total` grows by the payload.
Result<std::optional<external::PointerBatch>> externalize_unary_result(
    const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema, const MetadataMap* metadata,
    const external::ExternalLocationConfig& config, std::optional<uint64_t> force_limit,
    const HttpState& state, uint64_t& total, std::string_view method);

// The stream method's handler.
Result<stream::StreamResult> guarded_stream_handler(const server::MethodInfo& method,
                                                    const server::Request& request,
                                                    const server::CallContext& context);
// The method's state decoder on the bytes of a state token.
Result<stream::StreamStateKind> guarded_state_decoder(const server::MethodInfo& method,
                                                      std::span<const uint8_t> state_bytes);
// One produce() or exchange() turn of `state`, and its on_cancel() (which
// succeeds unless it throws).
Result<void> guarded_produce(const stream::StreamStateKind& state, stream::OutputCollector& out,
                             const server::CallContext& context);
Result<void> guarded_exchange(const stream::StreamStateKind& state, const arrow::RecordBatch& input,
                              stream::OutputCollector& out, const server::CallContext& context);
Result<void> guarded_on_cancel(const stream::StreamStateKind& state, const server::CallContext& context);
// The state's encode_state().
Result<std::vector<uint8_t>> guarded_encode_state(const stream::StreamStateKind& state);

// The batch to send for one output batch of a stream turn: nothing without
// an external location or when it goes inline (as for a unary result, with
// `force_limit`), else the pointer batch after the upload. `total` holds
// the bytes this request already moved; a payload that would take it past
// max_externalized_response_bytes is refused with external_cap_error naming
// the sum, and nothing is uploaded. `total` grows only after an upload.
Result<std::optional<external::PointerBatch>> externalize_stream_batch(
    const HttpState& state, const arrow::RecordBatchPtr& batch, const arrow::SchemaPtr& schema,
    const MetadataMap* metadata, std::optional<uint64_t> force_limit, uint64_t& total,
    std::string_view method);

// The request or input batch that a "tazu_rpc.location" pointer names,
// fetched and checked, with its resolved metadata.
Result<external::PointerBatch> fetch_external_request(const arrow::RecordBatchPtr& batch,
                                                      const MetadataMap& metadata,
                                                      const external::ExternalLocationConfig& config);

// `metadata` without the transport's own keys ("tazu_rpc.cancel" and the
// two stream tokens), for handing an input batch's metadata to a turn.
MetadataMap strip_framework_tick_metadata(const MetadataMap& metadata);

}  // namespace tazu_rpc::http
