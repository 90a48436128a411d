// Shapes shared by the handler makers.
#pragma once

#include <utility>

#include "corvane_server/service/frame.h"
#include "corvane_server/service/typed_glue.h"
#include "tazu_rpc/server/method_info.h"

namespace corvane_server::service::detail {

using tazu_rpc::server::CallContext;
using tazu_rpc::server::Request;
using Answer = tazu_rpc::Result<arrow::RecordBatchPtr>;

// A handler of the named frame: session_from_request, then
// `work(lookup, request, context)`.
template <typename Work>
tazu_rpc::server::UnaryHandler named_frame(SessionManagerPtr manager, Work work) {
  return [manager = std::move(manager), work = std::move(work)](
             const Request& request, const CallContext& context) -> Answer {
    TAZU_ASSIGN_OR_RETURN(SessionLookup lookup, session_from_request(*manager, request, context));
    return work(lookup, request, context);
  };
}

// A handler of the typed frame for request record R: version rule,
// read_typed_request, session_for_principal of the record's session_id,
// then `work(session, record, context)`.
template <typename R, typename Work>
tazu_rpc::server::UnaryHandler typed_frame(SessionManagerPtr manager, Work work) {
  return [manager = std::move(manager), work = std::move(work)](
             const Request& request, const CallContext& context) -> Answer {
    TAZU_RETURN_NOT_OK(require_protocol_version(request));
    auto record = read_typed_request<R>(request);
    if (!record) return std::unexpected(protocol_error(record.error()));
    TAZU_ASSIGN_OR_RETURN(session::SessionPtr session,
                          session_for_principal(*manager, record->session_id, context));
    return work(*session, std::move(*record), context);
  };
}

// Maps a session outcome without a value to OkResponse or "AdbcError".
inline Answer ok_or_adbc(const session::Result<void>& outcome) {
  if (!outcome) return std::unexpected(adbc_error(outcome.error()));
  return ok_response();
}

}  // namespace corvane_server::service::detail
