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
                                 const server::CallContext& context,
                                 const arrow::RecordBatch& input) {
  try {
    if (ProducerState* producer = state.producer()) return producer->produce(out, context);
    if (ExchangeState* exchange = state.exchange()) return exchange->exchange(input, out, context);
    return errors::Fail(HandlerPanicked());
  } catch (...) {
    return errors::Fail(HandlerPanicked());
  }
}

Result<void> guarded_stream_cancel(const StreamStateKind& state,
                                   const server::CallContext& context) {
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
                                std::string_view request_id,
                                std::optional<RpcError>& reported_error) {
  (void)write_error_stream(writer, schema, read_error, server_id, request_id);
  reported_error = read_error;
  return errors::Fail(std::move(read_error));
}

}  // namespace

Result<void> RpcServer::dispatch_stream(wire::ByteSource& reader, wire::ByteSink& writer,
                                        const Request& request, const MethodInfo& method,
                                        const CallContext& context,
                                        hooks::SharedCallStatistics& statistics,
                                        std::optional<RpcError>& reported_error) const {
  EnvelopeMeta envelope(server_id_, request.request_id);
  const arrow::SchemaPtr error_schema =
      method.result_schema ? method.result_schema : stream::empty_schema();

  // 1-2: the handler, then its logs.
  Result<StreamResult> started = RunStreamHandler(method, request, context);
  std::vector<log::LogMessage> logs = context.drain_logs();

  // 3: the handler failed: an error stream, then the client's input.
  if (!started) {
    TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, error_schema));
    TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(error_schema));
    for (const log::LogMessage& message : logs) {
      TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(message)));
    }
    TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.error(started.error())));
    TAZU_RETURN_NOT_OK(out->Finish());
    reported_error = std::move(started).error();
    if (auto drained = stream::drain_input_stream(reader); !drained) {
      return AbandonBrokenInput(writer, error_schema, std::move(drained).error(), server_id_,
                                request.request_id, reported_error);
    }
    return {};
  }
  StreamResult result = std::move(*started);
  const arrow::SchemaPtr& output_schema = result.output_schema;
  if (!output_schema) {
    return errors::Fail("RuntimeError", "stream handler answered no output schema");
  }

  // 4: the header stream.
  if (result.header) {
    const arrow::SchemaPtr& header_schema = result.header->schema();
    TAZU_ASSIGN_OR_RETURN(auto header_out, wire::IpcStreamWriter::Open(writer, header_schema));
    if (!logs.empty()) {
      TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(header_schema));
      for (const log::LogMessage& message : logs) {
        TAZU_RETURN_NOT_OK(header_out->WriteBatch(*empty, envelope.log(message)));
      }
    }
    TAZU_RETURN_NOT_OK(header_out->WriteBatch(
        *result.header, result.header_metadata ? &*result.header_metadata : nullptr));
    TAZU_RETURN_NOT_OK(header_out->Finish());
  }

  // 5 (F1): best effort; the output schema flush below is the one that counts.
  (void)writer.Flush();

  // 6-7 (F2): the output schema reaches the client before the server waits
  // for the client's input schema.
  TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, output_schema));
  TAZU_RETURN_NOT_OK(out->Flush());

  // 8-9: one zero-row batch serves every log and error batch; then the
  // client's input stream. An input stream that cannot be opened is answered
  // like a broken one (step 11), so the client does not take the output for
  // a complete, empty answer.
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(output_schema));
  auto opened = wire::IpcStreamReader::Open(reader);
  if (!opened) {
    RpcError read_error = std::move(opened).error();
    TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.error(read_error)));
    TAZU_RETURN_NOT_OK(out->Finish());
    reported_error = read_error;
    return errors::Fail(std::move(read_error));
  }
  wire::IpcStreamReader input = std::move(*opened);

  // 10.
  if (!result.header) {
    for (const log::LogMessage& message : logs) {
      TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(message)));
    }
  }
  logs.clear();

  auto write_logs = [&]() -> Result<void> {
    for (const log::LogMessage& message : context.drain_logs()) {
      TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(message)));
    }
    return {};
  };
  auto write_error = [&](const RpcError& error) -> Result<void> {
    return out->WriteBatch(*empty, envelope.error(error));
  };

  // Turns (11-26).
  while (true) {
    // 11: a read failure leaves the connection out of step: the client is
    // told in band, the hook learns it, and the connection ends.
    auto next = input.NextMessage();
    if (!next) {
      RpcError read_error = std::move(next).error();
      TAZU_RETURN_NOT_OK(write_error(read_error));
      TAZU_RETURN_NOT_OK(out->Finish());
      reported_error = read_error;
      return errors::Fail(std::move(read_error));
    }
    if (!next->has_value()) break;  // the client ended its input
    arrow::RecordBatchPtr batch = std::move((*next)->batch);
    MetadataMap metadata = std::move((*next)->metadata);

    // 12-14.
    const auto rows = static_cast<uint64_t>(batch->num_rows());
    statistics.update([rows](hooks::CallStatistics& s) {
      s.input_batches += 1;
      s.input_rows += rows;
    });
    const bool cancel = stream::cancel_requested(metadata);
    context.set_tick_metadata(std::move(metadata));

    // 15: cancel.
    if (cancel) {
      Result<void> cancelled = stream::guarded_stream_cancel(result.state, context);
      TAZU_RETURN_NOT_OK(write_logs());
      if (!cancelled) {
        TAZU_RETURN_NOT_OK(write_error(cancelled.error()));
        reported_error = std::move(cancelled).error();
      }
      break;
    }

    // 16: bring the batch to the declared input schema. A batch the server
    // cannot take ends the stream with the error the client sees, which is
    // also the call's reported error.
    if (result.input_schema && !stream::SameSchema(batch->schema(), result.input_schema)) {
      Result<arrow::RecordBatchPtr> cast = cast_batch(*batch, result.input_schema);
      if (!cast) {
        TAZU_RETURN_NOT_OK(write_error(cast.error()));
        reported_error = std::move(cast).error();
        break;
      }
      batch = std::move(*cast);
    }

    // 17-20: the turn.
    OutputCollector collector(output_schema);
    Result<void> turn = stream::guarded_stream_step(result.state, collector, context, *batch);
    TAZU_RETURN_NOT_OK(write_logs());
    if (!turn) {
      TAZU_RETURN_NOT_OK(write_error(turn.error()));
      reported_error = std::move(turn).error();
      break;
    }

    // 21-25: the turn's items in recording order.
    const bool finished = collector.finished();
    for (Emitted& item : collector.take_items()) {
      if (auto* message = std::get_if<log::LogMessage>(&item)) {
        TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, envelope.log(*message)));
        continue;
      }
      EmittedBatch& data = std::get<EmittedBatch>(item);
      const auto out_rows = static_cast<uint64_t>(data.batch->num_rows());
      statistics.update([out_rows](hooks::CallStatistics& s) {
        s.output_batches += 1;
        s.output_rows += out_rows;
      });
      if (external_location_) {
        // A batch that cannot be moved goes inline, so the client still gets
        // its data; the failure is the call's reported error.
        auto pointer = external::maybe_externalize_batch(
            data.batch, output_schema, data.metadata ? &*data.metadata : nullptr,
            *external_location_);
        if (!pointer) {
          reported_error = std::move(pointer).error();
        } else if (pointer->has_value()) {
          TAZU_RETURN_NOT_OK(out->WriteBatch(*(*pointer)->batch, (*pointer)->metadata));
          continue;
        }
      }
      TAZU_RETURN_NOT_OK(
          out->WriteBatch(*data.batch, data.metadata ? &*data.metadata : nullptr));
    }

    // 26 (F3): one flush per turn.
    TAZU_RETURN_NOT_OK(out->Flush());
    if (finished) break;
  }

  // 27-28: end the output, then read what the client still sends up to its
  // end-of-stream marker.
  TAZU_RETURN_NOT_OK(out->Finish());
  if (auto drained = input.DrainToEnd(); !drained) {
    return AbandonBrokenInput(writer, error_schema, std::move(drained).error(), server_id_,
                              request.request_id, reported_error);
  }
  // 29: the state is released with `result`, without on_cancel.
  return {};
}

}  // namespace tazu_rpc::server
