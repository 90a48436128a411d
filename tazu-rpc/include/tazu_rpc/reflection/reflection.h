// The built-in reflection protocol "tazu_rpc.Reflection.v1": its method
// table, request and answer schemas, the ProtocolList and ServiceDescription
// builders, and IPC bytes of schemas and batches.
//
// The methods are answered by the server itself (RpcServer::dispatch_reflection),
// never by a registered handler; the table exists so that the protocol can be
// hashed and described like any other. Answers travel as the IPC stream of a
// one-row ProtocolList or ServiceDescription batch, inside the one Binary
// value of a one-row batch of reflection_result_schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/server/method_info.h"

namespace tazu_rpc::reflection {

inline constexpr std::string_view kReflectionProtocol = "tazu_rpc.Reflection.v1";
inline constexpr std::string_view kDescribeMethod = "describe";
inline constexpr std::string_view kListProtocolsMethod = "list_protocols";
// The request version list_protocols reports.
inline constexpr std::string_view kReflectionRequestVersion = "1";
inline constexpr std::string_view kRetiredDescribeMethod = "__describe__";

// The two-entry table (describe, list_protocols), built on first use and
// shared read-only by every server of the process.
const server::MethodTable& reflection_methods();
// "describe", "list_protocols".
std::vector<std::string> sorted_reflection_method_names();

// Row 0 of the Utf8 column "protocol" of the request batch; the empty text
// when the column is missing, not Utf8, empty, or null in row 0.
std::string reflection_describe_argument(const arrow::RecordBatch& batch);

// "protocol": Utf8, not null.
arrow::SchemaPtr describe_params_schema();
// "result": Binary, not null.
arrow::SchemaPtr reflection_result_schema();
// server_id, server_version, request_version, protocols (list of entries).
arrow::SchemaPtr protocol_list_schema();
// The six protocol entry fields, then methods (list of method structs).
arrow::SchemaPtr service_description_schema();

struct ProtocolListEntry {
  std::string protocol;
  std::string protocol_version;
  std::string protocol_hash;
};

// The one-row ProtocolList batch, entries in the given order.
Result<arrow::RecordBatchPtr> build_protocol_list(std::string_view server_id,
                                                  std::string_view server_version,
                                                  std::string_view request_version,
                                                  const std::vector<ProtocolListEntry>& entries);

// The one-row ServiceDescription batch, methods sorted by name bytes.
Result<arrow::RecordBatchPtr> build_service_description(std::string_view protocol,
                                                        std::string_view protocol_version,
                                                        std::string_view protocol_hash,
                                                        const server::MethodTable& methods);

// The complete IPC stream of a batch (schema message, batch, end marker) or
// of a schema alone (schema message, end marker), written with the default
// options and no custom metadata.
Result<std::vector<uint8_t>> batch_to_ipc(const arrow::RecordBatch& batch);
Result<std::vector<uint8_t>> schema_to_ipc(const arrow::Schema& schema);

// The answer to the retired method "__describe__".
RpcError describe_retired();

// "ProtocolError" "building reflection result: {the Arrow error}": the answer
// batch around a reflection result could not be assembled.
RpcError reflection_result_error(const arrow::Error& error);

}  // namespace tazu_rpc::reflection
