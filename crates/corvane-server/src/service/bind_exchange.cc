/*
 * Feeds the batches of a bind upload into a session, one input batch per exchange call. The
 * handler starts the upload and returns a BindExchange that holds a cursor; the decoder rebuilds
 * such an exchange from the cursor's bytes alone. Each exchange finds the session again, then
 * pushes the decoded batch, or finishes the upload if the turn carries none. A failed decode, a
 * failed push or a cancelled call cancels the upload, and so can the destructor if the exchange
 * was neither ended nor serialised.
 */
#include "corvane_server/service/bind_exchange.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_schemas.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_server/service/typed_glue.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/server/request.h"

namespace corvane_server::service {

tazu_rpc::Result<void> BindExchange::exchange(const arrow::RecordBatch& input,
                                              tazu_rpc::stream::OutputCollector& out,
                                              const tazu_rpc::server::CallContext& context) {
  // The principal comes from the current call, so every turn looks the session up under its own
  // caller and not under the one that started the upload.
  TAZU_ASSIGN_OR_RETURN(const std::string principal, manager_->principal(context.auth()));
  auto found = manager_->get(cursor_.session_id, principal);
  if (!found) return std::unexpected(adbc_error(found.error()));
  session::Session& session = **found;
  // Held weakly, so that the destructor, which has no call context, can reach the session without
  // keeping it alive.
  session_ = *found;

  // The cursor can lower the decoding limit but not raise it above kMaxTypedIpcBytes.
  const uint64_t limit = std::min(cursor_.max_bytes, kMaxTypedIpcBytes);
  auto turn = corvane_protocol::DecodeBindTurn(input, limit);
  if (!turn) {
    ended_ = true;
    session.cancel_bind_upload(cursor_.upload_id);
    return std::unexpected(protocol_error(turn.error()));
  }
  if (*turn) {
    auto pushed = session.push_bind_upload(cursor_.upload_id, std::move(**turn));
    if (!pushed) {
      ended_ = true;
      session.cancel_bind_upload(cursor_.upload_id);
      return std::unexpected(adbc_error(pushed.error()));
    }
  } else {
    // Set before finishing, so a failed finish is not followed by a cancel from the destructor.
    ended_ = true;
    auto finished = session.finish_bind_upload(cursor_.upload_id);
    if (!finished) return std::unexpected(adbc_error(finished.error()));
  }
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr ok, ok_batch());
  TAZU_RETURN_NOT_OK(out.emit(std::move(ok)));
  // The stream is closed after the answer is emitted, so the last turn gets its ok batch too.
  if (!*turn) out.finish();
  return {};
}

BindExchange::~BindExchange() {
  // Once serialised, the upload goes on in the exchange decoded from the cursor, so destroying
  // this object must not cancel it.
  if (ended_ || serialised_) return;
  if (auto session = session_.lock()) session->cancel_bind_upload(cursor_.upload_id);
}

// Looks the session up afresh, because an exchange built by the decoder has no session_ until a
// turn has run. If a lookup fails, the cancel ends quietly.
void BindExchange::on_cancel(const tazu_rpc::server::CallContext& context) {
  ended_ = true;
  auto principal = manager_->principal(context.auth());
  if (!principal) return;
  auto session = manager_->get(cursor_.session_id, *principal);
  if (!session) return;
  (*session)->cancel_bind_upload(cursor_.upload_id);
}

tazu_rpc::Result<std::vector<uint8_t>> BindExchange::encode_state() const {
  serialised_ = true;
  return cursor_.encode();
}

tazu_rpc::server::StreamHandler bind_handler(SessionManagerPtr manager, uint64_t max_bind_bytes,
                                             bool stream) {
  return [manager = std::move(manager), max_bind_bytes, stream](
             const tazu_rpc::server::Request& request, const tazu_rpc::server::CallContext& context)
             -> tazu_rpc::Result<tazu_rpc::stream::StreamResult> {
    TAZU_ASSIGN_OR_RETURN(SessionLookup lookup, session_from_request(*manager, request, context));
    TAZU_ASSIGN_OR_RETURN(const std::string_view statement_id, text_parameter(request, "statement_id"));
    auto schema_ipc = corvane_protocol::BinaryValue(*request.batch, "schema_ipc");
    if (!schema_ipc) return std::unexpected(protocol_error(schema_ipc.error()));
    auto declared = corvane_protocol::DecodeSchema(*schema_ipc);
    if (!declared) return std::unexpected(protocol_error(declared.error()));

    // The upload starts only after the schema has been decoded, so a malformed request leaves no
    // upload to cancel.
    auto upload_id = lookup.session->start_bind_upload(std::string(statement_id), stream,
                                                       std::move(*declared), max_bind_bytes);
    if (!upload_id) return std::unexpected(adbc_error(upload_id.error()));
    auto state = std::make_unique<BindExchange>(
        manager, BindCursor{std::move(lookup.session_id), std::move(*upload_id), max_bind_bytes},
        lookup.session);
    return tazu_rpc::stream::StreamResult{
        .state = tazu_rpc::stream::StreamStateKind(
            std::unique_ptr<tazu_rpc::stream::ExchangeState>(std::move(state))),
        .header = nullptr,
        .output_schema = corvane_protocol::EmptyResponseSchema(),
        .input_schema = corvane_protocol::BindTurnSchema(),
        .header_metadata = std::nullopt,
    };
  };
}

tazu_rpc::server::StateDecoder bind_cursor_decoder(SessionManagerPtr manager) {
  return [manager = std::move(manager)](
             std::span<const uint8_t> bytes) -> tazu_rpc::Result<tazu_rpc::stream::StreamStateKind> {
    TAZU_ASSIGN_OR_RETURN(BindCursor cursor, BindCursor::decode(bytes));
    return tazu_rpc::stream::StreamStateKind(std::unique_ptr<tazu_rpc::stream::ExchangeState>(
        std::make_unique<BindExchange>(manager, std::move(cursor))));
  };
}

}  // namespace corvane_server::service
