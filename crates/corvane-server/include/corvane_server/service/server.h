// The gateway's RPC server: the protocol "org.mirelund.Corvane.v1" (protocol
// version "0.4.0", server version "0.4.3") with its 31 methods, built once at
// start-up and then shared read-only by every transport.
//
// The executable builds one server without external storage (TCP and
// peer-to-peer) and, when external batch storage is configured, a second one
// with the storage's location settings for HTTP, so only that transport moves
// large batches to object storage. Every handler holds a reference to the
// session manager, which therefore lives as long as the server.
//
// Building cannot fail: every name, text and schema is a constant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_server/service/calls_in_flight.h"
#include "corvane_server/session/manager.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/server/rpc_server.h"

namespace corvane_server::service {

inline constexpr std::string_view kProtocolName = "org.mirelund.Corvane.v1";
inline constexpr std::string_view kProtocolVersion = "0.4.0";
inline constexpr std::string_view kServerVersion = "0.4.3";
inline constexpr std::string_view kTelemetryServiceName = "corvane";

// The gateway's methods in their registration order.
inline constexpr std::array<std::string_view, 31> kMethodNames = {
    "open_connection",
    "commit",
    "rollback",
    "cancel_connection",
    "close_connection",
    "new_statement",
    "set_connection_option",
    "get_connection_option",
    "get_info",
    "get_objects",
    "get_table_schema",
    "get_table_types",
    "get_statistic_names",
    "get_statistics",
    "read_partition",
    "set_statement_option",
    "get_statement_option",
    "set_sql_query",
    "set_substrait_plan",
    "prepare",
    "bind",
    "bind_stream",
    "cancel_statement",
    "execute",
    "execute_update",
    "execute_schema",
    "get_parameter_schema",
    "execute_partitions",
    "close_statement",
    "close_result",
    "read_result",
};

// `max_bind_bytes` bounds what one bind upload may hold; `external_location`
// is handed to the server core unchanged. With `calls`, the server's calls
// are counted there while they run.
std::shared_ptr<tazu_rpc::server::RpcServer> build_server_with_storage(
    std::shared_ptr<session::SessionManager> manager, std::string server_id, uint64_t max_bind_bytes,
    std::optional<tazu_rpc::external::ExternalLocationConfig> external_location,
    const CallsInFlight* calls = nullptr);

// The same without external storage.
std::shared_ptr<tazu_rpc::server::RpcServer> build_server_with_max_bind(
    std::shared_ptr<session::SessionManager> manager, std::string server_id, uint64_t max_bind_bytes,
    const CallsInFlight* calls = nullptr);

}  // namespace corvane_server::service
