// Handlers of the unary gateway methods that act on one statement or one
// result of an open session.
//
// Each maker answers a shared, thread-safe handler holding a reference to the
// session manager. All but set_statement_option begin with
// session_from_request and read their further parameters by name
// ("statement_id", "key", "value_type", "sql", "payload", "result_id").
// Statement options are passed to the driver as they come: unlike connection
// options they are not filtered by a client option policy.
//
// execute, execute_update and execute_schema first close every result the
// statement produced before; execute then registers its new result under a
// fresh id and answers it as a guarded ExecuteResponse, so a result whose
// answer does not fit is closed again.
#pragma once

#include "corvane_server/service/frame.h"
#include "tazu_rpc/server/method_info.h"

namespace corvane_server::service {

tazu_rpc::server::UnaryHandler set_statement_option_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_statement_option_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler set_sql_query_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler set_substrait_plan_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler prepare_handler(SessionManagerPtr manager);
// Cancels through the statement's cancel handle on the caller's thread.
tazu_rpc::server::UnaryHandler cancel_statement_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler execute_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler execute_update_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler execute_schema_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler get_parameter_schema_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler close_statement_handler(SessionManagerPtr manager);
tazu_rpc::server::UnaryHandler close_result_handler(SessionManagerPtr manager);

}  // namespace corvane_server::service
