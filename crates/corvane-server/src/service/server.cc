/*
 * Assembles the RPC server in two stages: the builder takes identity, versions, the telemetry hook
 * and an optional external location, then the methods are registered on the finished server. A
 * method is registered with its wire name, its parameter schema and a handler made from the one
 * shared session manager. Typed methods take a serialized request record, the other unary methods
 * take plain parameter columns, and the three streaming methods also bring a decoder that restores
 * their state between turns.
 */
#include "corvane_server/service/server.h"

#include <utility>

#include "corvane_protocol/envelope.h"
#include "corvane_protocol/parameter_schemas.h"
#include "corvane_server/service/bind_exchange.h"
#include "corvane_server/service/connection_methods.h"
#include "corvane_server/service/partitions.h"
#include "corvane_server/service/result_stream.h"
#include "corvane_server/service/statement_methods.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/hooks/otel.h"

namespace corvane_server::service {

namespace {

using tazu_rpc::server::MethodInfo;
using tazu_rpc::server::MethodKind;
using tazu_rpc::server::UnaryHandler;

constexpr std::string_view kOpenConnectionDoc =
    "Open a server-side ADBC connection to an authorized target";

// Unary methods share one response schema, so a client reads the answers in the same envelope
// whichever method it called. A handler has to return a batch of that schema.
MethodInfo unary(std::string_view name, arrow::SchemaPtr params, UnaryHandler handler) {
  return MethodInfo::unary(std::string(name), std::move(params),
                           corvane_protocol::responses::UnaryResponseSchema(), std::move(handler));
}

// Typed methods also share one parameter schema, so the schema can't tell which record is
// expected. The record name is attached to the "request" parameter for that, and it must agree
// with the type the handler decodes: set_statement_option is registered with
// "SetStatementOptionRequest" and its handler uses requests::SetStatementOptionRequest.
MethodInfo typed(std::string_view name, std::string_view record, UnaryHandler handler) {
  return unary(name, corvane_protocol::requests::TypedRequestSchema(), std::move(handler))
      .with_param_type("request", std::string(record));
}

}  // namespace

// A null `calls` means that calls are not counted, and an empty external_location leaves that
// builder setting untouched. max_bind_bytes reaches the two bind methods and no others.
std::shared_ptr<tazu_rpc::server::RpcServer> build_server_with_storage(
    std::shared_ptr<session::SessionManager> manager, std::string server_id, uint64_t max_bind_bytes,
    std::optional<tazu_rpc::external::ExternalLocationConfig> external_location,
    const CallsInFlight* calls) {
  // The hook sees a call's description only; the request batch it carries
  // (SQL, bound values, connection options with their secrets) is never
  // recorded by it.
  std::shared_ptr<tazu_rpc::otel::OtelHook> hook = tazu_rpc::otel::OtelHook::New(
      tazu_rpc::otel::OtelHookConfig{std::string(kTelemetryServiceName)});
  // With a counter the telemetry hook is wrapped and the wrapper is installed in its place;
  // without one the hook is installed directly. Either way the builder receives a single hook.
  std::shared_ptr<tazu_rpc::hooks::DispatchHook> observer =
      calls ? calls->counting(std::move(hook)) : std::shared_ptr<tazu_rpc::hooks::DispatchHook>(std::move(hook));
  // The builder's steps work on an rvalue and pass it along, which is why the optional step below
  // moves it out and assigns it back.
  auto builder = tazu_rpc::server::RpcServerBuilder::New(std::move(server_id))
                     .server_version(std::string(kServerVersion))
                     .protocol_name(std::string(kProtocolName))
                     .protocol_version(std::string(kProtocolVersion))
                     .with_hook(std::move(observer));
  if (external_location)
    builder = std::move(builder).with_external_location(std::move(*external_location));
  // Building comes before registration because register_method is called on the server, not on the
  // builder.
  std::shared_ptr<tazu_rpc::server::RpcServer> server = std::move(builder).build();

  namespace p = corvane_protocol;
  // An alias, not a copy. The handler factories take their pointer from it, so `manager` must not
  // be moved from before the last registration.
  const SessionManagerPtr& m = manager;
  auto add = [&](MethodInfo info) { server->register_method(std::move(info)); };

  add(typed("open_connection", "OpenConnectionRequest", open_connection_handler(m))
          .with_doc(std::string(kOpenConnectionDoc)));
  // Commit and rollback share a handler and differ in the function passed to it.
  add(unary("commit", p::SessionSchema(), transaction_handler(m, &commit_session)));
  add(unary("rollback", p::SessionSchema(), transaction_handler(m, &rollback_session)));
  add(unary("cancel_connection", p::SessionSchema(), cancel_connection_handler(m)));
  add(unary("close_connection", p::SessionSchema(), close_connection_handler(m)));
  add(unary("new_statement", p::SessionSchema(), new_statement_handler(m)));
  add(typed("set_connection_option", "SetConnectionOptionRequest", set_connection_option_handler(m)));
  add(unary("get_connection_option", p::ConnectionOptionKeySchema(), get_connection_option_handler(m)));
  add(typed("get_info", "GetInfoRequest", get_info_handler(m)));
  add(typed("get_objects", "GetObjectsRequest", get_objects_handler(m)));
  add(typed("get_table_schema", "GetTableSchemaRequest", get_table_schema_handler(m)));
  add(unary("get_table_types", p::SessionSchema(), get_table_types_handler(m)));
  add(unary("get_statistic_names", p::SessionSchema(), get_statistic_names_handler(m)));
  add(typed("get_statistics", "GetStatisticsRequest", get_statistics_handler(m)));
  add(unary("read_partition", p::ConnectionBinarySchema(), read_partition_handler(m)));
  add(typed("set_statement_option", "SetStatementOptionRequest", set_statement_option_handler(m)));
  add(unary("get_statement_option", p::StatementOptionKeySchema(), get_statement_option_handler(m)));
  add(unary("set_sql_query", p::SetSqlSchema(), set_sql_query_handler(m)));
  add(unary("set_substrait_plan", p::StatementBinarySchema(), set_substrait_plan_handler(m)));
  add(unary("prepare", p::StatementSchema(), prepare_handler(m)));
  // The two bind methods use the same init schema, size limit, handler and cursor decoder; the
  // stream flag alone tells them apart. In the session that flag decides whether the finished
  // upload is bound as a whole stream or must hold exactly one batch.
  add(MethodInfo::stream("bind", MethodKind::kExchange, p::BindInitSchema(),
                         bind_handler(m, max_bind_bytes, /*stream=*/false))
          .with_state_decoder(bind_cursor_decoder(m)));
  add(MethodInfo::stream("bind_stream", MethodKind::kExchange, p::BindInitSchema(),
                         bind_handler(m, max_bind_bytes, /*stream=*/true))
          .with_state_decoder(bind_cursor_decoder(m)));
  add(unary("cancel_statement", p::StatementSchema(), cancel_statement_handler(m)));
  add(unary("execute", p::StatementSchema(), execute_handler(m)));
  add(unary("execute_update", p::StatementSchema(), execute_update_handler(m)));
  add(unary("execute_schema", p::StatementSchema(), execute_schema_handler(m)));
  add(unary("get_parameter_schema", p::StatementSchema(), get_parameter_schema_handler(m)));
  add(unary("execute_partitions", p::StatementSchema(), execute_partitions_handler(m)));
  add(unary("close_statement", p::StatementSchema(), close_statement_handler(m)));
  add(unary("close_result", p::ResultSchema(), close_result_handler(m)));
  // The decoder must understand the bytes written by ResultStream::encode_state. Both sides go
  // through ResultCursor, so a change to its encoding has to be made in encode and decode
  // together.
  add(MethodInfo::stream("read_result", MethodKind::kProducer, p::ReadResultSchema(),
                         read_result_handler(m))
          .with_state_decoder(result_cursor_decoder(m)));
  return server;
}

// Same server without an external location. A null `calls` is passed on and keeps its meaning.
std::shared_ptr<tazu_rpc::server::RpcServer> build_server_with_max_bind(
    std::shared_ptr<session::SessionManager> manager, std::string server_id, uint64_t max_bind_bytes,
    const CallsInFlight* calls) {
  return build_server_with_storage(std::move(manager), std::move(server_id), max_bind_bytes, std::nullopt,
                                   calls);
}

}  // namespace corvane_server::service
