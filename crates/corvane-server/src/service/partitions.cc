/*
 * Two handlers split a statement's execution into partitions and read a single partition back. The
 * first hands out each driver descriptor sealed for the session's target and principal; the second
 * opens such a payload and registers its reader as a result of the calling session. The seal does
 * not name a session, so a partition can be read in another session with the same target and
 * principal, provided the manager's signer accepts the tag.
 */
#include "corvane_server/service/partitions.h"

#include <utility>

#include "corvane_protocol/ipc_codec.h"
#include "corvane_protocol/parameter_values.h"
#include "corvane_protocol/responses.h"
#include "corvane_server/service/partition_descriptor.h"
#include "corvane_server/service/typed_glue.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/request.h"

namespace corvane_server::service {
namespace {

// What each sealed descriptor costs in the answer beyond its bytes.
constexpr uint64_t kPerPartitionOverhead = 24;

tazu_rpc::RpcError response_exceeds_limit() {
  return tazu_rpc::RpcError("ValueError", "partition response exceeds limit");
}

}  // namespace

tazu_rpc::server::UnaryHandler execute_partitions_handler(SessionManagerPtr manager) {
  return [manager = std::move(manager)](
             const tazu_rpc::server::Request& request,
             const tazu_rpc::server::CallContext& context) -> tazu_rpc::Result<arrow::RecordBatchPtr> {
    TAZU_ASSIGN_OR_RETURN(SessionLookup lookup, session_from_request(*manager, request, context));
    TAZU_ASSIGN_OR_RETURN(const std::string_view statement_id, text_parameter(request, "statement_id"));
    session::Session& session = *lookup.session;
    // Results of an earlier run are invalidated before the statement runs again; if that fails,
    // nothing is executed.
    auto invalidated = session.invalidate_statement_results(std::string(statement_id));
    if (!invalidated) return std::unexpected(adbc_error(invalidated.error()));
    auto partitioned = session.execute_partitions(std::string(statement_id));
    if (!partitioned) return std::unexpected(adbc_error(partitioned.error()));

    auto schema_ipc = corvane_protocol::EncodeSchema(*partitioned->schema);
    if (!schema_ipc) return std::unexpected(protocol_error(schema_ipc.error()));
    const uint64_t budget = response_limit(context);
    // The schema and all sealed descriptors share one budget. This test must precede the
    // subtraction, which is unsigned and would wrap.
    if (schema_ipc->size() > budget) return std::unexpected(response_exceeds_limit());
    uint64_t remaining = budget - schema_ipc->size();

    std::vector<std::vector<uint8_t>> sealed_list;
    sealed_list.reserve(partitioned->partitions.size());
    const service::PartitionSigner& signer = manager->partition_signer();
    for (const auto& descriptor : partitioned->partitions) {
      // What is left of the budget is the size limit for sealing, so an oversized descriptor fails
      // there before it is added to the list.
      auto sealed = seal_partition_descriptor(signer, session.target(), session.principal(),
                                              descriptor, remaining);
      if (!sealed) return std::unexpected(adbc_error(sealed.error()));
      // The limit given to sealing does not include the per-partition overhead, hence the second
      // test: with 100 bytes remaining, a sealed size of 90 passes the first but costs 114 and is
      // refused.
      const uint64_t cost = sealed->size() + kPerPartitionOverhead;
      if (cost > remaining) return std::unexpected(response_exceeds_limit());
      remaining -= cost;
      sealed_list.push_back(std::move(*sealed));
    }

    corvane_protocol::responses::PartitionsResponse response;
    response.rows_affected = partitioned->rows_affected;
    response.schema_ipc = std::move(*schema_ipc);
    response.partitions = std::move(sealed_list);
    // The running count works from sizes alone, so the full budget is passed again for the
    // encoding of the finished answer.
    auto answer = partitions_response(std::move(response), budget);
    if (!answer) return std::unexpected(protocol_error(answer.error()));
    return std::move(*answer);
  };
}

tazu_rpc::server::UnaryHandler read_partition_handler(SessionManagerPtr manager) {
  return [manager = std::move(manager)](
             const tazu_rpc::server::Request& request,
             const tazu_rpc::server::CallContext& context) -> tazu_rpc::Result<arrow::RecordBatchPtr> {
    TAZU_ASSIGN_OR_RETURN(SessionLookup lookup, session_from_request(*manager, request, context));
    auto payload = corvane_protocol::BinaryValue(*request.batch, "payload");
    if (!payload) return std::unexpected(protocol_error(payload.error()));
    session::Session& session = *lookup.session;
    // Only a descriptor that opens under the manager's signer reaches read_partition. The size cap
    // here is for incoming bytes, so it is the fixed one and not the response limit.
    auto descriptor = open_partition_descriptor(manager->partition_signer(), session.target(),
                                                session.principal(), *payload, kMaxTypedIpcBytes);
    if (!descriptor) return std::unexpected(adbc_error(descriptor.error()));
    auto reader = session.read_partition(std::move(*descriptor));
    if (!reader) return std::unexpected(adbc_error(reader.error()));
    return register_reader_result(session, std::move(*reader), context);
  };
}

}  // namespace corvane_server::service
