/*
 * Shared entry and exit steps for the service's request handlers: they turn a request into a
 * session, and outcomes into answer batches or RPC errors. The session is looked up by id together
 * with the principal the manager derives from the call's authentication. session_from_request does
 * all of this from named parameters, while session_for_principal takes an id already read and
 * leaves the version check to its caller. Session and driver failures leave through adbc_error,
 * bad values and failed encodings through protocol_error.
 */
#include "corvane_server/service/frame.h"

#include <utility>

#include "arrow/builder.h"
#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/option_value.h"
#include "corvane_protocol/parameter_schemas.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/responses.h"
#include "corvane_protocol/text_checks.h"
#include "corvane_protocol/wire_adbc_error.h"
#include "corvane_server/service/typed_glue.h"

namespace corvane_server::service {

namespace responses = corvane_protocol::responses;
using tazu_rpc::RpcError;

// Accepts "0.4." followed by decimal digits only: "0.4.12" passes, while "0.4.", "0.4.1-rc" and
// "0.5.0" fail. Missing metadata or a missing key is the same VersionError.
tazu_rpc::Result<void> require_protocol_version(const tazu_rpc::server::Request& request) {
  if (request.metadata) {
    auto found = request.metadata->find(tazu_rpc::server::kProtocolVersionKey);
    if (found != request.metadata->end()) {
      const std::string& version = found->second;
      // Five characters are the four of the prefix plus at least one digit; without that bound
      // "0.4." would pass, because the loop below would have nothing to test.
      bool digits = version.size() >= 5 && version.starts_with("0.4.");
      for (size_t i = 4; digits && i < version.size(); ++i) {
        digits = version[i] >= '0' && version[i] <= '9';
      }
      if (digits) return {};
    }
  }
  return tazu_rpc::errors::Fail("VersionError", kVersionErrorMessage);
}

// The message carries the whole error as JSON, and error_kind repeats the status word behind
// "adbc.", so the kind can be told without parsing the message.
RpcError adbc_error(const backend::AdbcError& error) {
  // ToJson always succeeds: invalid UTF-8 in driver texts is replaced, so the
  // fallback to the plain message is never needed.
  RpcError mapped =
      RpcError::WithMessage("AdbcError", corvane_protocol::WireAdbcError::From(error).ToJson());
  mapped.error_kind = "adbc." + std::string(corvane_protocol::AdbcStatusWord(error.status()));
  return mapped;
}

RpcError protocol_error(const corvane_protocol::ProtocolError& error) {
  return RpcError::WithMessage("ValueError", error.ToString());
}

tazu_rpc::Result<std::string_view> text_parameter(const tazu_rpc::server::Request& request,
                                                  std::string_view name) {
  auto value = corvane_protocol::StringValue(*request.batch, name);
  if (!value) return std::unexpected(protocol_error(value.error()));
  // The names listed here get the handle check and every other name gets the general text check,
  // so a new parameter that holds a handle must be added to this list.
  const bool handle = name == "key" || name == "result_id" || name == "session_id" ||
                      name == "statement_id";
  auto checked = handle ? corvane_protocol::requests::ValidateHandle(*value)
                        : corvane_protocol::requests::ValidateText(*value);
  if (!checked) return std::unexpected(protocol_error(checked.error()));
  return *value;
}

tazu_rpc::Result<SessionLookup> session_from_request(session::SessionManager& manager,
                                                     const tazu_rpc::server::Request& request,
                                                     const tazu_rpc::server::CallContext& context) {
  // The version comes first, so a client of another protocol gets VersionError rather than a
  // complaint about its parameters or its session.
  TAZU_RETURN_NOT_OK(require_protocol_version(request));
  TAZU_ASSIGN_OR_RETURN(std::string principal, manager.principal(context.auth()));
  TAZU_ASSIGN_OR_RETURN(std::string_view session_id, text_parameter(request, "session_id"));
  SessionLookup lookup{nullptr, std::string(session_id)};
  auto session = manager.get(lookup.session_id, principal);
  if (!session) return std::unexpected(adbc_error(session.error()));
  lookup.session = std::move(*session);
  return lookup;
}

// Does not look at the protocol version; typed_frame checks it before it decodes the record that
// holds session_id.
tazu_rpc::Result<session::SessionPtr> session_for_principal(session::SessionManager& manager,
                                                            const std::string& session_id,
                                                            const tazu_rpc::server::CallContext& context) {
  TAZU_ASSIGN_OR_RETURN(std::string principal, manager.principal(context.auth()));
  auto session = manager.get(session_id, principal);
  if (!session) return std::unexpected(adbc_error(session.error()));
  return std::move(*session);
}

namespace {

// Encodes under the fixed kMaxTypedIpcBytes instead of the call's own response limit, so callers
// need no call context.
template <typename R>
tazu_rpc::Result<arrow::RecordBatchPtr> small_answer(R record) {
  auto answer = typed_response(std::move(record), kMaxTypedIpcBytes);
  if (!answer) return std::unexpected(protocol_error(answer.error()));
  return std::move(*answer);
}

}  // namespace

// The static holds the whole Result, so a failure on the first call would be returned by all later
// calls too. Its initialisation runs once even when several threads arrive together.
tazu_rpc::Result<arrow::RecordBatchPtr> ok_response() {
  // Every OkResponse is the same immutable answer: built once, shared.
  static const tazu_rpc::Result<arrow::RecordBatchPtr> answer =
      small_answer(responses::OkResponse{true});
  return answer;
}

tazu_rpc::Result<arrow::RecordBatchPtr> schema_response(const arrow::Schema& schema) {
  auto encoded = corvane_protocol::EncodeSchema(schema);
  if (!encoded) return std::unexpected(protocol_error(encoded.error()));
  return small_answer(responses::SchemaResponse{std::move(*encoded)});
}

tazu_rpc::Result<arrow::RecordBatchPtr> option_value_response(const backend::OptionValue& value) {
  responses::WireOptionValue wire = responses::WireOptionValue::FromAdbc(value);
  // The conversion back is only a check, made on a copy because wire itself is sent below: a value
  // that cannot be turned back into an ADBC option is refused here instead of reaching the client.
  auto round_trip = responses::WireOptionValue(wire).IntoAdbc();
  if (!round_trip) return std::unexpected(protocol_error(round_trip.error()));
  return small_answer(responses::ValueResponse{std::move(wire)});
}

// Expects result_id to be registered in the session already, and takes over its cleanup: when no
// answer can be built, the result is closed again.
tazu_rpc::Result<arrow::RecordBatchPtr> result_response(session::Session& session,
                                                        const std::string& result_id,
                                                        const arrow::SchemaPtr& schema, uint64_t limit) {
  // The lambda joins schema encoding and answer encoding into one outcome, so both failures pass
  // through the same cleanup.
  auto answer = [&]() -> corvane_protocol::Result<arrow::RecordBatchPtr> {
    CORVANE_ASSIGN_OR_RETURN(std::vector<uint8_t> schema_ipc, corvane_protocol::EncodeSchema(*schema));
    return guarded_typed_response(
        responses::ExecuteResponse{result_id, std::nullopt, std::move(schema_ipc)}, limit);
  }();
  // The client would learn the id from this answer, so without one the result would stay open with
  // nobody able to name it. The outcome of the close is dropped so that the encoding error is the
  // one reported.
  if (!answer) {
    (void)session.close_result(result_id);
    return std::unexpected(protocol_error(answer.error()));
  }
  return std::move(*answer);
}

tazu_rpc::Result<arrow::RecordBatchPtr> register_reader_result(session::Session& session,
                                                               backend::BatchReaderPtr reader,
                                                               const tazu_rpc::server::CallContext& context) {
  // Taken before the reader is moved away, since both the registered result and the answer need
  // the schema.
  arrow::SchemaPtr schema = reader->schema();
  backend::QueryResult result{
      schema, backend::ResultSource{backend::ResultSource::Reader{std::move(reader)}}};
  auto registered = session.insert_query_result(std::nullopt, std::move(result));
  if (!registered) return std::unexpected(adbc_error(registered.error()));
  return result_response(session, registered->first, schema, response_limit(context));
}

// Builds its batch column by column instead of going through the typed encoding that ok_response
// uses. Despite the name of the schema, the batch has one row, with a single boolean column set to
// true.
tazu_rpc::Result<arrow::RecordBatchPtr> ok_batch() {
  arrow::BooleanBuilder builder;
  auto appended = builder.Append(true);
  if (!appended) return std::unexpected(RpcError::FromArrow(appended.error()));
  auto column = builder.Finish();
  if (!column) return std::unexpected(RpcError::FromArrow(column.error()));
  auto batch = arrow::RecordBatch::Make(corvane_protocol::EmptyResponseSchema(), 1, {*column});
  if (!batch) return std::unexpected(RpcError::FromArrow(batch.error()));
  return std::move(*batch);
}

}  // namespace corvane_server::service
