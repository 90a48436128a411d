#include "tazu_rpc/stream/dispatch.h"

#include <exception>
#include <utility>
#include <vector>

#include "tazu_rpc/stream/cast_batch.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::stream {
namespace {

RpcError HandlerPanicked() { return RpcError("RuntimeError", "handler panicked"); }

}  // namespace

Result<void> guarded_stream_step(const StreamStateKind& state, OutputCollector& out,
                                 const server::CallContext& context, const arrow::RecordBatch& input) {
  try {
    if (ProducerState* producer = state.producer()) return producer->produce(out, context);
    if (ExchangeState* exchange = state.exchange()) return exchange->exchange(input, out, context);
    return errors::Fail(HandlerPanicked());
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<void> guarded_stream_cancel(const StreamStateKind& state, const server::CallContext& context) {
  try {
    if (ProducerState* producer = state.producer()) producer->on_cancel(context);
    if (ExchangeState* exchange = state.exchange()) exchange->on_cancel(context);
    return {};
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

bool cancel_requested(const MetadataMap& metadata) {
  return metadata.contains(std::string(kCancelKey));
}

Result<void> drain_input_stream(wire::ByteSource& reader) {
  TAZU_ASSIGN_OR_RETURN(wire::IpcStreamReader input, wire::IpcStreamReader::Open(reader));
  return input.DrainToEnd();
}

// The header stream, a stream of its own ahead of the output: the handler's
// logs as zero-row batches of the header's schema, then the header batch
// with its metadata. It is neither externalised nor counted.
Result<void> write_header_stream(wire::ByteSink& writer, const StreamResult& result,
                                 server::EnvelopeMeta& envelope,
                                 const std::vector<log::LogMessage>& logs) {
  const arrow::SchemaPtr& header_schema = result.header->schema();
  TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, header_schema));
  if (!logs.empty()) {
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(header_schema));
    for (const log::LogMessage& message : logs) {
      TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(message)));
    }
  }
  TAZU_RETURN_NOT_OK(
      out->WriteBatch(*result.header, result.header_metadata ? &*result.header_metadata : nullptr));
  return out->Finish();
}

}  // namespace tazu_rpc::stream

namespace tazu_rpc::server {
namespace {

using stream::Emitted;
using stream::EmittedBatch;
using stream::OutputCollector;
using stream::StreamResult;

Result<StreamResult> RunStreamHandler(const MethodInfo& method, const Request& request,
                                      const CallContext& context) {
  if (!method.stream_handler) return errors::Fail(stream::HandlerPanicked());
  try {
    return (*method.stream_handler)(request, context);
  } catch (...) {
    return errors::Fail(stream::HandlerPanicked());
  }
}

// The client's input stream could not be read after the output stream was
// finished (or never opened): the connection is out of step, so it ends. The
// client still learns why, from an error stream of its own, when the
// connection takes it; that write is best effort. The read error is the
// call's error.
Result<void> AbandonBrokenInput(wire::ByteSink& writer, const arrow::SchemaPtr& schema,
                                RpcError read_error, std::string_view server_id,
                                std::string_view request_id, std::optional<RpcError>& reported_error) {
  (void)write_error_stream(writer, schema, read_error, server_id, request_id);
  reported_error = read_error;
  return errors::Fail(std::move(read_error));
}

// A handler that failed is answered with an error stream of the method's
// result schema (its logs, then the error); the client's input stream is
// still read to its end.
Result<void> AnswerFailedStart(wire::ByteSource& reader, wire::ByteSink& writer,
                               const arrow::SchemaPtr& error_schema, EnvelopeMeta& envelope,
                               const std::vector<log::LogMessage>& logs, RpcError error,
                               std::string_view server_id, std::string_view request_id,
                               std::optional<RpcError>& reported_error) {
  TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, error_schema));
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(error_schema));
  for (const log::LogMessage& message : logs) {
    TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(message)));
  }
  TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.error(error)));
  TAZU_RETURN_NOT_OK(out->Finish());
  reported_error = std::move(error);
  if (auto drained = stream::drain_input_stream(reader); !drained) {
    return AbandonBrokenInput(writer, error_schema, std::move(drained).error(), server_id,
                              request_id, reported_error);
  }
  return {};
}

// One running stream call on a connection: the output stream, the client's
// input stream, and the turns between them.
class StreamCall {
 public:
  StreamCall(StreamResult& result, wire::IpcStreamWriter& out, arrow::RecordBatchPtr empty,
             EnvelopeMeta& envelope, const CallContext& context,
             hooks::SharedCallStatistics& statistics, std::optional<RpcError>& reported_error,
             const external::ExternalLocationConfig* external_location)
      : result_(result),
        out_(out),
        empty_(std::move(empty)),
        envelope_(envelope),
        context_(context),
        statistics_(statistics),
        reported_error_(reported_error),
        external_location_(external_location) {}

  Result<void> WriteLogs(const std::vector<log::LogMessage>& logs) {
    for (const log::LogMessage& message : logs) {
      TAZU_RETURN_NOT_OK(out_.WriteBatch(*empty_, envelope_.log(message)));
    }
    return {};
  }

  // Turns until the state finishes, the client cancels or ends its input, or
  // a turn fails. A failed read of the input leaves the connection out of
  // step: the client is told in band, the hook learns it, and the connection
  // ends (the error is returned).
  Result<void> RunTurns(wire::IpcStreamReader& input) {
    while (true) {
      auto next = input.NextMessage();
      if (!next) {
        RpcError read_error = std::move(next).error();
        TAZU_RETURN_NOT_OK(WriteError(read_error));
        TAZU_RETURN_NOT_OK(out_.Finish());
        reported_error_ = read_error;
        return errors::Fail(std::move(read_error));
      }
      if (!next->has_value()) return {};  // the client ended its input
      TAZU_ASSIGN_OR_RETURN(const bool more, TakeTurn(std::move(**next)));
      if (!more) return {};
    }
  }

 private:
  // One input batch: counted, its metadata handed to the call context, then
  // cancel, or the state's step on the batch (cast to the declared input
  // schema). Answers whether the stream goes on.
  Result<bool> TakeTurn(wire::BatchWithMetadata input) {
    arrow::RecordBatchPtr batch = std::move(input.batch);
    const auto rows = static_cast<uint64_t>(batch->num_rows());
    statistics_.update([rows](hooks::CallStatistics& s) {
      s.input_batches += 1;
      s.input_rows += rows;
    });
    const bool cancel = stream::cancel_requested(input.metadata);
    context_.set_tick_metadata(std::move(input.metadata));
    if (cancel) {
      TAZU_RETURN_NOT_OK(Cancel());
      return false;
    }

    // A batch the server cannot bring to the declared input schema ends the
    // stream with the error the client sees, which is also the call's
    // reported error.
    if (result_.input_schema && !stream::SameSchema(batch->schema(), result_.input_schema)) {
      Result<arrow::RecordBatchPtr> cast = cast_batch(*batch, result_.input_schema);
      if (!cast) {
        TAZU_RETURN_NOT_OK(WriteError(cast.error()));
        reported_error_ = std::move(cast).error();
        return false;
      }
      batch = std::move(*cast);
    }

    // The turn's logs come before its items, and before its error.
    OutputCollector collector(result_.output_schema);
    Result<void> step = stream::guarded_stream_step(result_.state, collector, context_, *batch);
    TAZU_RETURN_NOT_OK(WriteLogs(context_.drain_logs()));
    if (!step) {
      TAZU_RETURN_NOT_OK(WriteError(step.error()));
      reported_error_ = std::move(step).error();
      return false;
    }
    const bool finished = collector.finished();
    TAZU_RETURN_NOT_OK(WriteItems(collector.take_items()));
    // One flush per turn: the turn's answer reaches the client before the
    // server waits for the next input batch.
    TAZU_RETURN_NOT_OK(out_.Flush());
    return !finished;
  }

  // The state releases what it holds; its logs, and an unexpected failure of
  // the cancel, are the last batches of the output.
  Result<void> Cancel() {
    Result<void> cancelled = stream::guarded_stream_cancel(result_.state, context_);
    TAZU_RETURN_NOT_OK(WriteLogs(context_.drain_logs()));
    if (!cancelled) {
      TAZU_RETURN_NOT_OK(WriteError(cancelled.error()));
      reported_error_ = std::move(cancelled).error();
    }
    return {};
  }

  // The turn's items in recording order: logs as log batches, data batches
  // counted and written (or their external pointers).
  Result<void> WriteItems(std::vector<Emitted> items) {
    for (Emitted& item : items) {
      if (auto* message = std::get_if<log::LogMessage>(&item)) {
        TAZU_RETURN_NOT_OK(out_.WriteBatch(*empty_, envelope_.log(*message)));
        continue;
      }
      TAZU_RETURN_NOT_OK(WriteData(std::get<EmittedBatch>(item)));
    }
    return {};
  }

  Result<void> WriteData(EmittedBatch& data) {
    const auto rows = static_cast<uint64_t>(data.batch->num_rows());
    statistics_.update([rows](hooks::CallStatistics& s) {
      s.output_batches += 1;
      s.output_rows += rows;
    });
    const MetadataMap* metadata = data.metadata ? &*data.metadata : nullptr;
    if (external_location_) {
      // A batch that cannot be moved goes inline, so the client still gets
      // its data; the failure is the call's reported error.
      auto pointer = external::maybe_externalize_batch(data.batch, result_.output_schema, metadata,
                                                       *external_location_);
      if (!pointer) {
        reported_error_ = std::move(pointer).error();
      } else if (pointer->has_value()) {
        return out_.WriteBatch(*(*pointer)->batch, (*pointer)->metadata);
      }
    }
    return out_.WriteBatch(*data.batch, metadata);
  }

  Result<void> WriteError(const RpcError& error) {
    return out_.WriteBatch(*empty_, envelope_.error(error));
  }

  StreamResult& result_;
  wire::IpcStreamWriter& out_;
  const arrow::RecordBatchPtr empty_;  // every log and error batch of the output
  EnvelopeMeta& envelope_;
  const CallContext& context_;
  hooks::SharedCallStatistics& statistics_;
  std::optional<RpcError>& reported_error_;
  const external::ExternalLocationConfig* external_location_;
};

}  // namespace

// The call, in order: run the handler and take its logs (a failed handler is
// answered with an error stream); write the header stream when there is one;
// open the output stream and flush its schema message, so that it reaches
// the client before the server waits for the client's input stream; open
// the input stream; run the turns; finish the output and read the rest of
// the input to its end. The state is released with `result`, without
// on_cancel unless the client cancelled.
Result<void> RpcServer::dispatch_stream(wire::ByteSource& reader, wire::ByteSink& writer,
                                        const Request& request, const MethodInfo& method,
                                        const CallContext& context,
                                        hooks::SharedCallStatistics& statistics,
                                        std::optional<RpcError>& reported_error) const {
  EnvelopeMeta envelope(server_id_, request.request_id);
  const arrow::SchemaPtr error_schema = method.result_schema ? method.result_schema
                                                             : stream::empty_schema();

  Result<StreamResult> started = RunStreamHandler(method, request, context);
  const std::vector<log::LogMessage> logs = context.drain_logs();
  if (!started) {
    return AnswerFailedStart(reader, writer, error_schema, envelope, logs, std::move(started).error(),
                             server_id_, request.request_id, reported_error);
  }
  StreamResult result = std::move(*started);
  if (!result.output_schema) {
    return errors::Fail("RuntimeError", "stream handler answered no output schema");
  }

  if (result.header)
    TAZU_RETURN_NOT_OK(stream::write_header_stream(writer, result, envelope, logs));
  // Best effort: the flush of the output schema below is the one that counts.
  (void)writer.Flush();
  TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, result.output_schema));
  TAZU_RETURN_NOT_OK(out->Flush());

  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(result.output_schema));
  StreamCall call(result, *out, empty, envelope, context, statistics, reported_error,
                  external_location_.get());
  // An input stream that cannot be opened is answered like a broken one, so
  // that the client does not take the output for a complete, empty answer.
  auto opened = wire::IpcStreamReader::Open(reader);
  if (!opened) {
    RpcError read_error = std::move(opened).error();
    TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.error(read_error)));
    TAZU_RETURN_NOT_OK(out->Finish());
    reported_error = read_error;
    return errors::Fail(std::move(read_error));
  }
  wire::IpcStreamReader input = std::move(*opened);

  // Without a header stream the handler's logs open the output.
  if (!result.header) TAZU_RETURN_NOT_OK(call.WriteLogs(logs));
  TAZU_RETURN_NOT_OK(call.RunTurns(input));

  TAZU_RETURN_NOT_OK(out->Finish());
  if (auto drained = input.DrainToEnd(); !drained) {
    return AbandonBrokenInput(writer, error_schema, std::move(drained).error(), server_id_,
                              request.request_id, reported_error);
  }
  return {};
}

}  // namespace tazu_rpc::server
