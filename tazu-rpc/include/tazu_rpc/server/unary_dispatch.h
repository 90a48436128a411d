// Answering calls on a connection: unary dispatch, error answers, single
// batch answers, and the dispatch-hook bracket around a dispatched call.
//
// Every answer is one complete Arrow IPC stream written onto the caller's
// sink with the IPC stream writer: schema message, record batches each with
// its own custom metadata, end-of-stream marker. An RpcError result of these
// operations means the sink failed: the stream on it may be cut off and the
// caller abandons the connection.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/hooks/call_statistics.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::server {

// A complete error answer: `schema`, then one zero-row batch of it carrying
// the error envelope for the two ids.
Result<void> write_error_stream(wire::ByteSink& writer, const arrow::SchemaPtr& schema,
                                const RpcError& error, std::string_view server_id,
                                std::string_view request_id);

// A complete stream of `batch` (under its own schema) with `metadata`; an
// empty map is written as no map.
Result<void> send_single_batch(wire::ByteSink& writer, const arrow::RecordBatch& batch,
                               const MetadataMap& metadata);

}  // namespace tazu_rpc::server
