// Stream calls on a connection: the pieces RpcServer::dispatch_stream runs
// each turn with, and the connection protocol it speaks.
//
// One stream call, as one IPC stream per line:
//   client -> server  request stream (read by the serve loop before the call)
//   client -> server  input stream: a schema of the client's choice, one
//                     record batch per turn, end-of-stream marker. A batch
//                     whose metadata holds "tazu_rpc.cancel" (any value)
//                     cancels the stream.
//   server -> client  the handler failed: an error stream (the method's
//                     result schema, the handler's log batches, one error
//                     batch), after which the input stream is still read to
//                     its end;
//                     otherwise an optional header stream, then the output
//                     stream: schema message of the output schema, the
//                     handler's log batches (when there is no header), then
//                     per turn the turn's log batches and its items in
//                     recording order, or one error batch when the turn
//                     failed; end-of-stream marker.
// The output stream's schema message is flushed before the server waits for
// the input stream, and every turn is flushed, so a client that answers turn
// by turn never waits on buffered output.
//
// A turn that fails (the state's error, an input batch that cannot be cast,
// a failing cancel) ends the output stream with its error batch; the error
// is reported to the dispatch hook. A client input stream that cannot be
// read ends the connection: the read error is written as an error batch
// when the output is still open (or as an error stream after it), reported,
// and returned, so the serve loop never reads the next request from the
// middle of a broken stream.
#pragma once

#include <vector>

#include "arrow/record_batch.h"
#include "tazu_rpc/log_message.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/metadata_map.h"
#include "tazu_rpc/stream/output_collector.h"
#include "tazu_rpc/stream/state.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::server {
class EnvelopeMeta;
}  // namespace tazu_rpc::server

namespace tazu_rpc::stream {

inline constexpr std::string_view kCancelKey = "tazu_rpc.cancel";

// Runs one turn of `state`: produce() for a producer (which does not see
// `input`), exchange() for an exchange. An exception escaping it becomes
// "RuntimeError" "handler panicked".
Result<void> guarded_stream_step(const StreamStateKind& state, OutputCollector& out,
                                 const server::CallContext& context, const arrow::RecordBatch& input);

// Runs on_cancel() of `state`; an exception escaping it becomes
// "RuntimeError" "handler panicked".
Result<void> guarded_stream_cancel(const StreamStateKind& state, const server::CallContext& context);

// Whether the input batch metadata holds "tazu_rpc.cancel", whatever its value.
bool cancel_requested(const MetadataMap& metadata);

// Opens the client's input stream on `reader` and reads it to its end.
Result<void> drain_input_stream(wire::ByteSource& reader);

// The header stream of `result`, a complete IPC stream ahead of the output:
// `logs` as zero-row batches of the header's schema, then the header batch
// with its metadata. It is neither externalised nor counted.
Result<void> write_header_stream(wire::ByteSink& writer, const StreamResult& result,
                                 server::EnvelopeMeta& envelope,
                                 const std::vector<log::LogMessage>& logs);

}  // namespace tazu_rpc::stream
