// Typed request and response records inside their one-row envelopes.
//
// A typed record never travels as plain columns of a call's batch: it is a
// complete Arrow IPC stream in the single Binary cell of a one-row envelope,
// the column "request" of a parameter batch or "result" of an answer. The
// stream holds one batch of one row whose columns are the record's struct
// fields, in order, without metadata.
//
// Every failure here is a corvane_protocol::ProtocolError; the handler frame
// (frame.h) answers it as "ValueError" with the error's display text. The
// checks run in a fixed order and the first failure wins:
//
//   decode_typed_request   envelope fields exactly EnvelopeSchema(name)
//                          ("unexpected typed envelope schema"; schema-level
//                          metadata ignored), then the cell (one row, not
//                          null), then decode_typed_record of its bytes.
//   decode_typed_record    DecodeBatchIpc under the limit, exactly one row,
//                          the struct view's type equal to the record's
//                          Arrow type including field metadata ("unexpected
//                          typed response schema"), no null in a required
//                          field ("null in required response field"), then
//                          the record reader (its error's display text).
//   encode_typed_record    the record builder (its error's display text), a
//                          struct array ("response type must be a record"),
//                          the null check, then EncodeBatchIpc under the
//                          limit.
//   typed_response         the record's own Validate(), encode_typed_record,
//                          then the one-row "result" envelope.
//
// Guarded answers hand out a newly created object (session, statement,
// result, partitions). Their whole answer batch, envelope included, must fit
// the response limit; it is encoded once more to measure it. When it does
// not fit, the object is closed again before the call fails, so a client
// never holds an id it was not told of and nothing is left behind.
//
// Everything here is stateless and runs on the handler's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "arrow/record_batch.h"
#include "corvane_protocol/envelope.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/protocol_error.h"
#include "corvane_protocol/requests.h"
#include "corvane_protocol/responses.h"
#include "corvane_server/session/manager.h"
#include "corvane_server/session/session.h"
#include "tazu_rpc/arrow_type.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/server/request.h"

namespace corvane_server::service {

// Limit of one typed record on the wire (256 MiB): every typed request, the
// small answers (OkResponse, ValueResponse, SchemaResponse, UpdateResponse)
// and the ceiling of the response limit.
inline constexpr uint64_t kMaxTypedIpcBytes = 268435456;

// The limit of the answers that hand out a new object: the call's response
// budget when the transport set one below kMaxTypedIpcBytes, otherwise
// kMaxTypedIpcBytes.
uint64_t response_limit(const tazu_rpc::server::CallContext& context);

// The one-row batch of unary_response_schema holding `stream` in its cell.
// The batch owns the bytes; nothing is copied.
corvane_protocol::Result<arrow::RecordBatchPtr> result_envelope(std::vector<uint8_t> stream);

template <typename R>
corvane_protocol::Result<R> decode_typed_record(std::span<const uint8_t> bytes, uint64_t limit) {
  using corvane_protocol::Fail;
  using corvane_protocol::Invalid;
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatchPtr batch, corvane_protocol::DecodeBatchIpc(bytes, limit));
  if (batch->num_rows() != 1) {
    return Fail(corvane_protocol::ProtocolError::RowCount(static_cast<uint64_t>(batch->num_rows())));
  }
  // The inner batch's schema metadata is dropped with the struct view.
  const arrow::ArrayPtr view = corvane_protocol::responses::BatchToStruct(*batch);
  if (!view->type()->Equals(*tazu_rpc::TazuArrow<R>::arrow_data_type(), /*check_metadata=*/true)) {
    return Fail(Invalid("unexpected typed response schema"));
  }
  CORVANE_RETURN_NOT_OK(corvane_protocol::ValidateArray(*view, /*nullable=*/false));
  auto record = tazu_rpc::TazuArrow<R>::read(*view, 0);
  if (!record) return Fail(Invalid(record.error().ToString()));
  return std::move(*record);
}

template <typename R>
corvane_protocol::Result<R> decode_typed_request(const arrow::RecordBatch& batch,
                                                 std::string_view field_name, uint64_t limit) {
  if (!corvane_protocol::responses::FieldsMatch(*batch.schema(),
                                                *corvane_protocol::EnvelopeSchema(field_name))) {
    return corvane_protocol::Fail(corvane_protocol::Invalid("unexpected typed envelope schema"));
  }
  // Borrowed from the request batch; the codec copies what it keeps.
  CORVANE_ASSIGN_OR_RETURN(std::span<const uint8_t> cell,
                           corvane_protocol::BinaryValue(batch, field_name));
  return decode_typed_record<R>(cell, limit);
}

// The typed request of a call: the "request" column under kMaxTypedIpcBytes,
// then the record's own Validate().
template <typename R>
requires corvane_protocol::requests::RequestRecord<R> corvane_protocol::Result<R> read_typed_request(
    const tazu_rpc::server::Request& request) {
  CORVANE_ASSIGN_OR_RETURN(R record,
                           decode_typed_request<R>(*request.batch, "request", kMaxTypedIpcBytes));
  CORVANE_RETURN_NOT_OK(record.Validate());
  return record;
}

template <typename R>
corvane_protocol::Result<std::vector<uint8_t>> encode_typed_record(R record, uint64_t limit) {
  using corvane_protocol::Fail;
  using corvane_protocol::Invalid;
  auto array = tazu_rpc::TazuArrow<R>::build_singleton(std::move(record));
  if (!array) return Fail(Invalid(array.error().ToString()));
  if ((*array)->type_id() != arrow::TypeId::kStruct) {
    return Fail(Invalid("response type must be a record"));
  }
  CORVANE_RETURN_NOT_OK(corvane_protocol::ValidateArray(**array, /*nullable=*/false));
  auto batch = corvane_protocol::responses::StructToBatch(**array);
  if (!batch) return Fail(corvane_protocol::ProtocolError::IpcSchema(std::move(batch).error()));
  return corvane_protocol::EncodeBatchIpc(**batch, limit);
}

template <typename R>
requires corvane_protocol::responses::ResponseRecord<R>
    corvane_protocol::Result<arrow::RecordBatchPtr> typed_response(R record, uint64_t limit) {
  CORVANE_RETURN_NOT_OK(record.Validate());
  CORVANE_ASSIGN_OR_RETURN(std::vector<uint8_t> stream, encode_typed_record(std::move(record), limit));
  return result_envelope(std::move(stream));
}

// Whether the answer envelope around a typed stream of `stream_size` bytes
// fits `limit` for certain: its encoding is that of the empty envelope plus
// the stream padded to 64 bytes, and its memory less than that. False near
// the limit, where only the encoding itself can tell.
bool envelope_surely_fits(uint64_t stream_size, uint64_t limit);

// typed_response, then the whole answer batch encoded once more under the
// same limit (the bytes are dropped at once): the envelope must fit too.
// The second encoding is skipped where envelope_surely_fits.
template <typename R>
corvane_protocol::Result<arrow::RecordBatchPtr> guarded_typed_response(R record, uint64_t limit) {
  CORVANE_RETURN_NOT_OK(record.Validate());
  CORVANE_ASSIGN_OR_RETURN(std::vector<uint8_t> stream, encode_typed_record(std::move(record), limit));
  const uint64_t stream_size = stream.size();
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatchPtr answer, result_envelope(std::move(stream)));
  if (!envelope_surely_fits(stream_size, limit)) {
    CORVANE_RETURN_NOT_OK(corvane_protocol::EncodeBatchIpc(*answer, limit));
  }
  return answer;
}

// The answer of execute_update (UpdateResponse under kMaxTypedIpcBytes, not
// guarded); a failure is "ValueError".
tazu_rpc::Result<arrow::RecordBatchPtr> update_response(std::optional<int64_t> rows_affected);

// The guarded SessionResponse of open_connection. When it does not fit
// `limit`, the new session is closed for `principal` (the outcome of that is
// ignored) and the encoding failure is answered as "ValueError".
tazu_rpc::Result<arrow::RecordBatchPtr> session_response_or_close(std::string session_id, uint64_t limit,
                                                                  session::SessionManager& manager,
                                                                  const std::string& principal);

// The guarded StatementResponse of new_statement; undoes by closing
// `statement_id` in `session`.
tazu_rpc::Result<arrow::RecordBatchPtr> statement_response_or_close(
    corvane_protocol::responses::StatementResponse response, uint64_t limit,
    session::Session& session, const std::string& statement_id);

// The guarded PartitionsResponse of execute_partitions; it undoes nothing
// and leaves the mapping of the failure to its handler.
corvane_protocol::Result<arrow::RecordBatchPtr> partitions_response(
    corvane_protocol::responses::PartitionsResponse response, uint64_t limit);

}  // namespace corvane_server::service
