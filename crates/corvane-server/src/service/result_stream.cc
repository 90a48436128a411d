/*
 * Serves a stored result to the client one batch per turn. The read_result handler opens the
 * result in its session and packs session id, result id, sequence and optional producer state into
 * a cursor; produce then fetches the batch for that sequence and moves the cursor on. Between
 * turns the cursor is the stream's state: encode_state writes it to bytes and the decoder builds a
 * new ResultStream from them, so a turn may run on a different object than the one before.
 */
#include "corvane_server/service/result_stream.h"

#include <memory>
#include <utility>

#include "corvane_protocol/parameter_values.h"
#include "corvane_server/service/typed_glue.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/server/request.h"

namespace corvane_server::service {

// One call emits one batch or signals the end. The principal comes from this call's own auth, not
// from the cursor, and the session is looked up with it again on each turn, because the cursor
// carries ids and no live pointer.
tazu_rpc::Result<void> ResultStream::produce(tazu_rpc::stream::OutputCollector& out,
                                             const tazu_rpc::server::CallContext& context) {
  TAZU_ASSIGN_OR_RETURN(const std::string principal, manager_->principal(context.auth()));
  auto session = manager_->get(cursor_.session_id, principal);
  if (!session) return std::unexpected(adbc_error(session.error()));
  // The sequence travels as the session's signed number; a client's -1 came
  // in as 2^64 - 1 and goes back as -1, which the session then refuses.
  const auto sequence = static_cast<int64_t>(cursor_.sequence);

  backend::RecordBatchPtr batch;
  // The cursor picks the source. Without producer state the session is asked by result id and
  // sequence alone; with it, the state goes into the step and its successor comes back together
  // with the batch.
  if (!cursor_.producer) {
    auto next = (*session)->next_result(cursor_.result_id, sequence);
    if (!next) return std::unexpected(adbc_error(next.error()));
    batch = std::move(*next);
  } else {
    // Taken out for the turn: a failed step leaves no producer state behind.
    std::vector<uint8_t> state = std::move(*cursor_.producer);
    cursor_.producer.reset();
    auto step = (*session)->next_produced_result(cursor_.result_id, sequence, std::move(state),
                                                 response_limit(context));
    if (!step) return std::unexpected(adbc_error(step.error()));
    cursor_.producer = std::move(step->state);
    batch = std::move(step->batch);
  }
  // A null batch marks the end of the result and leaves the sequence where it was.
  if (!batch) {
    out.finish();
    return {};
  }
  TAZU_RETURN_NOT_OK(out.emit(std::move(batch)));
  // Advanced after a successful emit, so a failed emit keeps the old number. A turn that starts at
  // sequence 3 asks for batch 3 and leaves 4 for the next turn.
  ++cursor_.sequence;
  return {};
}

// There is no way to report an error from here, so an unknown principal or session ends the call
// quietly and the outcome of the close is dropped.
void ResultStream::on_cancel(const tazu_rpc::server::CallContext& context) {
  auto principal = manager_->principal(context.auth());
  if (!principal) return;
  auto session = manager_->get(cursor_.session_id, *principal);
  if (!session) return;
  (void)(*session)->close_result(cursor_.result_id);
}

tazu_rpc::Result<std::vector<uint8_t>> ResultStream::encode_state() const {
  return cursor_.encode();
}

tazu_rpc::server::StreamHandler read_result_handler(SessionManagerPtr manager) {
  return [manager = std::move(manager)](const tazu_rpc::server::Request& request,
                                        const tazu_rpc::server::CallContext& context)
             -> tazu_rpc::Result<tazu_rpc::stream::StreamResult> {
    TAZU_ASSIGN_OR_RETURN(SessionLookup lookup, session_from_request(*manager, request, context));
    TAZU_ASSIGN_OR_RETURN(const std::string_view result_id, text_parameter(request, "result_id"));
    auto sequence = corvane_protocol::Int64Value(*request.batch, "sequence");
    if (!sequence) return std::unexpected(protocol_error(sequence.error()));

    auto start = lookup.session->open_result_stream(std::string(result_id), *sequence);
    if (!start) return std::unexpected(adbc_error(start.error()));
    // The cursor outlives the request, so the result id is copied out of its string_view into a
    // string of its own.
    ResultCursor cursor{std::move(lookup.session_id), std::string(result_id),
                        static_cast<uint64_t>(*sequence), std::move(start->producer_state)};
    auto state = std::make_unique<ResultStream>(manager, std::move(cursor));
    return tazu_rpc::stream::StreamResult{
        .state = tazu_rpc::stream::StreamStateKind(
            std::unique_ptr<tazu_rpc::stream::ProducerState>(std::move(state))),
        .header = nullptr,
        .output_schema = std::move(start->schema),
        .input_schema = nullptr,
        .header_metadata = std::nullopt,
    };
  };
}

// Decoding rebuilds the cursor and nothing more; whether the session still exists shows at the
// next produce or on_cancel.
tazu_rpc::server::StateDecoder result_cursor_decoder(SessionManagerPtr manager) {
  return [manager = std::move(manager)](
             std::span<const uint8_t> bytes) -> tazu_rpc::Result<tazu_rpc::stream::StreamStateKind> {
    TAZU_ASSIGN_OR_RETURN(ResultCursor cursor, ResultCursor::decode(bytes));
    return tazu_rpc::stream::StreamStateKind(std::unique_ptr<tazu_rpc::stream::ProducerState>(
        std::make_unique<ResultStream>(manager, std::move(cursor))));
  };
}

}  // namespace corvane_server::service
