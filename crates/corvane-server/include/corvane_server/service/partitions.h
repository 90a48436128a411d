// execute_partitions and read_partition.
//
// execute_partitions seals each of the driver's partition descriptors
// (partition_descriptor.h) for the session's target and principal, giving
// each seal only what the response budget still leaves, and answers
// PartitionsResponse; it registers no result. read_partition opens a sealed
// descriptor (any session of the same principal on the same target of this
// process may present it, until it expires) and registers the driver's
// reader as a new result of the reading session, read with read_result.
#pragma once

#include "corvane_server/service/frame.h"
#include "tazu_rpc/server/method_info.h"

namespace corvane_server::service {

// {session_id, statement_id} -> PartitionsResponse.
tazu_rpc::server::UnaryHandler execute_partitions_handler(SessionManagerPtr manager);
// {session_id, payload} -> ExecuteResponse of the partition's result.
tazu_rpc::server::UnaryHandler read_partition_handler(SessionManagerPtr manager);

}  // namespace corvane_server::service
