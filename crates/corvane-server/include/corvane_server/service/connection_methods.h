// Handlers of the gateway methods that work on a session's connection:
// opening and closing it, transactions, cancellation, connection options,
// statement creation and the catalog queries.
//
// Each maker answers a shared, thread-safe handler that holds a reference to
// the session manager (commit and rollback also the operation they run).
// Handlers run the frame of frame.h, hand the database work to the session's
// worker and answer one typed record (typed_glue.h). Catalog queries that
// produce rows register the driver's reader as a result cursor of the session
// and answer its id and schema; the rows are read with read_result.
#pragma once

#include "corvane_server/service/frame.h"
#include "tazu_rpc/server/method_info.h"

namespace corvane_server::service {

// A connection operation of a session that answers nothing (commit,
// rollback).
using SessionOperation = session::Result<void> (*)(session::Session&);
session::Result<void> commit_session(session::Session& session);
session::Result<void> rollback_session(session::Session& session);

tazu_rpc::server::UnaryHandler open_connection_handler(SessionManagerPtr manager);
// commit and rollback: the named frame, then `operation`; OkResponse.
tazu_rpc::server::UnaryHandler transaction_handler(SessionManagerPtr manager, SessionOperation operation);
// Calls the connection's cancel handle on the caller's thread, not through
// the worker, so it does not wait behind the work it cancels.
tazu_rpc::server::UnaryHandler cancel_connection_handler(SessionManagerPtr manager);
// SessionManager::close without a lookup: an idle session that was not
// reaped yet can still be closed.
tazu_rpc::server::UnaryHandler close_connection_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler new_statement_handler(SessionManagerPtr manager);
// The session applies the target's client option policy before the driver
// sees the option.
tazu_rpc::server::UnaryHandler set_connection_option_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_connection_option_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_info_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_objects_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_table_schema_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_table_types_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_statistic_names_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_statistics_handler(SessionManagerPtr manager);

// The requested info codes as the set the driver is asked for: each code
// once, in ascending order. The numbering of the gateway's codes is ADBC's
// (0..6 vendor, 100..103 driver); any other code passes unchanged.
std::vector<uint32_t> info_code_set(const std::vector<int64_t>& codes);

}  // namespace corvane_server::service
