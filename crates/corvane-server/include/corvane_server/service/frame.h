// The frame every gateway handler runs around its own work.
//
// Before the work: the protocol-version rule, the caller's principal key, the
// named parameters or the typed request, and the session of that principal.
// After it: the typed answer under its byte limit (typed_glue.h) and the
// mapping of every failure to an RpcError:
//
//   "VersionError"  "Corvane requires an explicit 0.4.x protocol version"
//   "ValueError"    the display text of a ProtocolError (parameters, typed
//                   requests, answers that do not fit their limit)
//   "AdbcError"     the compact JSON of the WireAdbcError, with the error
//                   kind "adbc." followed by the status word
//   "ArrowError"    the acknowledgement batch of a bind turn not built
//   and the principal's own "PermissionError" unchanged.
//
// Order in the handlers with named parameters (session_from_request):
// version rule, principal, "session_id", session lookup, then the handler's
// further parameters. In the typed-request handlers: version rule,
// read_typed_request, principal, session lookup (session_for_principal).
//
// The frame keeps no state between calls and takes no locks; it holds the
// session reference only for the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "corvane_protocol/protocol_error.h"
#include "corvane_server/backend/adbc_types.h"
#include "corvane_server/session/manager.h"
#include "corvane_server/session/session.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/server/request.h"

namespace corvane_server::service {

using SessionManagerPtr = std::shared_ptr<session::SessionManager>;

inline constexpr std::string_view kVersionErrorMessage =
    "Corvane requires an explicit 0.4.x protocol version";

// Accepts only when the request metadata's "tazu_rpc.protocol_version" is
// "0.4." followed by at least one byte, every one an ASCII digit.
tazu_rpc::Result<void> require_protocol_version(const tazu_rpc::server::Request& request);

// "AdbcError": the message is WireAdbcError::From(error).ToJson() and the
// error kind "adbc." plus the status word.
tazu_rpc::RpcError adbc_error(const backend::AdbcError& error);
// "ValueError" with the ProtocolError's display text.
tazu_rpc::RpcError protocol_error(const corvane_protocol::ProtocolError& error);

// The Utf8 parameter `name` of the one-row parameter batch, borrowed from the
// batch. "key", "result_id", "session_id" and "statement_id" are handles
// (non-empty, free of NUL); every other name is free text (free of NUL).
tazu_rpc::Result<std::string_view> text_parameter(const tazu_rpc::server::Request& request,
                                                  std::string_view name);

struct SessionLookup {
  session::SessionPtr session;
  std::string session_id;
};

// Version rule, principal, "session_id", SessionManager::get.
tazu_rpc::Result<SessionLookup> session_from_request(session::SessionManager& manager,
                                                     const tazu_rpc::server::Request& request,
                                                     const tazu_rpc::server::CallContext& context);

// Principal, then SessionManager::get of `session_id` (taken from a typed
// request record, which was read and validated before).
tazu_rpc::Result<session::SessionPtr> session_for_principal(session::SessionManager& manager,
                                                            const std::string& session_id,
                                                            const tazu_rpc::server::CallContext& context);

// OkResponse {ok true} under kMaxTypedIpcBytes.
tazu_rpc::Result<arrow::RecordBatchPtr> ok_response();
// SchemaResponse with the schema's IPC schema message, under kMaxTypedIpcBytes.
tazu_rpc::Result<arrow::RecordBatchPtr> schema_response(const arrow::Schema& schema);
// ValueResponse with the value's wire form (checked by converting a copy
// back), under kMaxTypedIpcBytes.
tazu_rpc::Result<arrow::RecordBatchPtr> option_value_response(const backend::OptionValue& value);

// The guarded ExecuteResponse {result_id, null, schema_ipc} of a registered
// result. When it cannot be encoded within `limit`, the result is closed
// again (its outcome ignored) and the failure is answered as "ValueError".
tazu_rpc::Result<arrow::RecordBatchPtr> result_response(session::Session& session,
                                                        const std::string& result_id,
                                                        const arrow::SchemaPtr& schema, uint64_t limit);

// Registers `reader` as a result cursor of `session` without a statement
// (the result quota applies) and answers its result_response under the
// call's response limit.
tazu_rpc::Result<arrow::RecordBatchPtr> register_reader_result(session::Session& session,
                                                               backend::BatchReaderPtr reader,
                                                               const tazu_rpc::server::CallContext& context);

// The acknowledgement of a bind turn: one row of EmptyResponseSchema()
// holding true.
tazu_rpc::Result<arrow::RecordBatchPtr> ok_batch();

}  // namespace corvane_server::service
