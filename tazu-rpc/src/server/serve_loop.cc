#include "tazu_rpc/server/serve_loop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ascii/case.h"
#include "logging/log.h"
#include "tazu_rpc/admission/ledger.h"
#include "tazu_rpc/clocks.h"
#include "tazu_rpc/server/binding.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/client_end_watch.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/wire/held_flush.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/request_limits.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::transport_options {

MetadataMap worker_transport_metadata() { return {{std::string(kShmKey), "false"}}; }

}  // namespace tazu_rpc::transport_options

namespace tazu_rpc::server {
namespace {

enum class Outcome { kNext, kStop, kFail };

struct IterationResult {
  Outcome outcome = Outcome::kNext;
  std::optional<RpcError> error;  // set for kFail
};

IterationResult Next() { return {}; }
IterationResult Stop() { return {Outcome::kStop, std::nullopt}; }
IterationResult Failed(RpcError error) { return {Outcome::kFail, std::move(error)}; }
IterationResult FromWrite(const Result<void>& written) {
  return written ? Next() : Failed(written.error());
}

// A client that closes the connection between requests produces "empty IPC
// stream (no schema)"; one cut inside the schema message an "EOF" text. The
// needles are ASCII, so ASCII lowercasing finds them wherever full Unicode
// lowercasing would.
bool IsQuietEnd(const RpcError& error) {
  const std::string lower = ascii::Lower(error.message);
  return lower.find("empty ipc stream") != std::string::npos || lower.find("eof") != std::string::npos;
}

Result<void> WriteTransportOptions(wire::ByteSink& writer, const RpcServer& server) {
  MetadataMap metadata = transport_options::worker_transport_metadata();
  metadata[std::string(kRequestVersionKey)] = std::string(kRequestVersion);
  metadata[std::string(kServerIdKey)] = server.server_id();
  const arrow::SchemaPtr schema = stream::empty_schema();
  TAZU_ASSIGN_OR_RETURN(auto out, wire::IpcStreamWriter::Open(writer, schema));
  TAZU_ASSIGN_OR_RETURN(arrow::RecordBatchPtr empty, wire::EmptyBatch(schema));
  TAZU_RETURN_NOT_OK(out->WriteBatch(*empty, metadata));
  return out->Finish();
}

// The request stream, read to its end-of-stream marker: its first batch, or
// the iteration's outcome when it has none (a quiet end, a broken stream).
// Further batches are decoded and dropped.
struct RequestRead {
  std::optional<wire::BatchWithMetadata> batch;
  IterationResult outcome;
};

RequestRead ReadRequestStream(wire::ByteSource& reader) {
  reader.BetweenRequests(true);
  auto opened = wire::IpcStreamReader::Open(reader);
  if (!opened) {
    const bool quiet = !wire::is_request_refusal(opened.error()) && IsQuietEnd(opened.error());
    return {std::nullopt, quiet ? Stop() : Failed(std::move(opened).error())};
  }
  reader.HeadRead();
  wire::IpcStreamReader request_stream = std::move(*opened);
  auto first = request_stream.NextMessage();
  if (!first) return {std::nullopt, Failed(std::move(first).error())};
  if (!first->has_value()) return {std::nullopt, Stop()};
  wire::BatchWithMetadata read = std::move(**first);
  if (auto drained = request_stream.DrainToEnd(); !drained) {
    return {std::nullopt, Failed(std::move(drained).error())};
  }
  reader.BetweenRequests(false);
  return {std::move(read), Next()};
}

// Answers a call that cannot be served with an error stream of `schema`.
IterationResult AnswerError(wire::ByteSink& writer, const RpcServer& server, const RpcError& error,
                            std::string_view request_id,
                            const arrow::SchemaPtr& schema = stream::empty_schema()) {
  return FromWrite(write_error_stream(writer, schema, error, server.server_id(), request_id));
}

// Why a call of the identity or the own protocol is refused before its
// method is looked up: the own route's protocol version, then a missing,
// malformed or foreign protocol name.
// The hosted protocol names are listed only in a refusal.
std::optional<RpcError> RefuseRoute(const RpcServer& server, const Request& request, bool identity_route) {
  if (!identity_route) {
    if (auto version = validate_protocol_version(server.protocol_version(), *request.metadata); !version) {
      return std::move(version).error();
    }
  }
  if (request.protocol.empty())
    return binding::protocol_not_specified(server.hosted_protocol_names());
  if (!binding::validate_protocol_name(request.protocol) ||
      (!identity_route && request.protocol != server.protocol_name())) {
    return binding::protocol_not_supported(request.protocol, server.hosted_protocol_names());
  }
  return std::nullopt;
}

// The method in the route's table (the identity binding's or the server's).
const MethodInfo* FindMethod(const RpcServer& server, const Request& request, bool identity_route) {
  if (!identity_route) return server.method(request.method);
  const MethodTable& table = server.identity_binding()->methods();
  auto it = table.find(request.method);
  return it == table.end() ? nullptr : &it->second;
}

// A call of the identity or the own protocol: route checks, method lookup
// and parameter check (each answered in band), then the unary or stream
// dispatch inside the dispatch hook and the externalisation scope.
IterationResult ServeCall(const RpcServer& server, wire::ByteSource& reader, wire::ByteSink& writer,
                          const auth::ConnectionContext& connection, const Request& request) {
  const bool identity_route = request.protocol == kIdentityProtocol &&
                              server.identity_binding() != nullptr;
  if (auto refused = RefuseRoute(server, request, identity_route)) {
    return AnswerError(writer, server, *refused, request.request_id);
  }
  const MethodInfo* method = FindMethod(server, request, identity_route);
  if (!method) {
    const std::vector<std::string> names = identity_route
                                               ? server.identity_binding()->sorted_method_names()
                                               : server.sorted_method_names();
    return AnswerError(writer, server, binding::unknown_method(request.protocol, request.method, names),
                       request.request_id);
  }
  // Parameters that do not fit are answered with the method's result schema.
  if (auto params = validate_parameter_batch(*request.batch, *method->params_schema); !params) {
    return AnswerError(writer, server, params.error(), request.request_id,
                       method->result_schema ? method->result_schema : stream::empty_schema());
  }

  CallContext context = CallContext::for_request_on_connection(server, request, connection);
  // A call whose client ends while it runs is cancelled: the work below the
  // handler finds its signal as the thread's current one.
  std::optional<CallClientWatch::Call> watched;
  if (connection.client_watch) {
    watched.emplace(*connection.client_watch);
    context.set_cancellation(watched->signal());
  }
  const CallCancellation::Scope cancellation(watched ? watched->signal() : nullptr);
  hooks::CallStatistics initial;
  initial.input_batches = 1;
  initial.input_rows = static_cast<uint64_t>(request.batch->num_rows());
  hooks::SharedCallStatistics statistics(initial);
  const bool unary = method->kind == MethodKind::kUnary;
  Result<void> dispatched = server.dispatch_with_hook(
      request, MethodTypeText(method->kind), context, statistics,
      [&](std::optional<RpcError>& reported_error) -> Result<void> {
        if (unary) {
          return server.dispatch_unary(writer, request, *method, context, statistics, reported_error);
        }
        return server.dispatch_stream(reader, writer, request, *method, context, statistics,
                                      reported_error);
      });
  return FromWrite(dispatched);
}

// One iteration: read the request stream, decode its envelope, answer the two
// reserved method names whatever the protocol, let the reflection protocol
// resolve its own methods, and serve every other call.
IterationResult ServeOneRequest(const RpcServer& server, wire::ByteSource& reader,
                                wire::ByteSink& writer, const auth::ConnectionContext& connection) {
  RequestRead read = ReadRequestStream(reader);
  if (!read.batch) {
    // A request the server will not read on (too large, or too slow to
    // arrive) is told why before the connection ends: what follows it
    // cannot be trusted as framing. Its envelope was not read, so the
    // answer carries no request id.
    if (read.outcome.outcome == Outcome::kFail && wire::is_request_refusal(*read.outcome.error)) {
      (void)write_error_stream(writer, stream::empty_schema(), *read.outcome.error,
                               server.server_id(), "");
    }
    return read.outcome;
  }

  // An envelope that cannot be decoded is answered under the request id its
  // metadata carries, if any.
  auto fallback = read.batch->metadata.find(std::string(kRequestIdKey));
  const std::string fallback_request_id = fallback == read.batch->metadata.end() ? "" : fallback->second;
  auto decoded = Request::from_read_batch(std::move(read.batch->batch), std::move(read.batch->metadata));
  if (!decoded) return AnswerError(writer, server, decoded.error(), fallback_request_id);
  const Request& request = *decoded;

  if (request.method == kDescribeMethod) {
    return AnswerError(writer, server, reflection::describe_retired(), request.request_id);
  }
  if (request.method == kTransportOptionsMethod) {
    return FromWrite(WriteTransportOptions(writer, server));
  }
  if (request.protocol == kReflectionProtocol) {
    if (!server.hook()) return FromWrite(server.dispatch_reflection(writer, request));
    const CallContext context = CallContext::for_request_on_connection(server, request, connection);
    return FromWrite(server.dispatch_reflection_with_hook(writer, request, context));
  }
  return ServeCall(server, reader, writer, connection, request);
}

// The connection's reader, with the bound of what one request stream read
// from it may hold: every reader opened on it (the request streams, a stream
// call's input) is bounded alike.
//
// With a ledger, each message's bytes are reserved in its caller's request
// memory before they are read (wire/request_limits.h): the room waits
// while the server shuts down no further than the loop's own signal says.
class BoundedSource final : public wire::ByteSource {
 public:
  BoundedSource(wire::ByteSource& inner, const wire::RequestLimits& limits,
                const CancellationSignal* cancelled)
      : inner_(inner), limit_(limits.max_request_bytes), limits_(limits), cancelled_(cancelled) {}

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override {
    return inner_.Read(buffer);
  }
  arrow::BufferPtr ReadShared(size_t size) override { return inner_.ReadShared(size); }
  size_t buffered() const override { return inner_.buffered(); }
  void BetweenRequests(bool between) override { inner_.BetweenRequests(between); }
  void HeadRead() override { inner_.HeadRead(); }
  void BodyAhead(uint64_t bytes) override { inner_.BodyAhead(bytes); }
  std::optional<uint64_t> message_limit() const override { return limit_; }
  std::expected<std::shared_ptr<const void>, io::IoError> HoldMessage(uint64_t bytes) override {
    if (!limits_.ledger || !limits_.caller) return nullptr;
    const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), limits_.room_wait);
    std::function<bool()> give_up;
    if (cancelled_ != nullptr) give_up = [this] { return cancelled_->is_cancelled(); };
    auto held = limits_.ledger->ReserveWithin(admission::Account::kRequestMemory, *limits_.caller,
                                              bytes, deadline, std::move(give_up));
    if (!held) return std::unexpected(io::IoError::Wrapping(std::move(held).error()));
    return std::make_shared<const admission::Holding>(std::move(*held));
  }

 private:
  wire::ByteSource& inner_;
  const uint64_t limit_;
  const wire::RequestLimits& limits_;
  const CancellationSignal* cancelled_;
};

// The loop both entries share. `cancelled` is the peer-to-peer entry's
// signal; `log_failure` is set by the TCP entry. The connection's flushes are
// held while the client's next bytes are at hand and pass on before the
// thread would wait for anything (and when the loop ends).
void ServeLoop(const RpcServer& server, wire::ByteSource& connection_reader,
               wire::ByteSink& connection_writer, const auth::ConnectionContext& connection,
               const CancellationSignal* cancelled, bool log_failure, const wire::RequestLimits& limits) {
  wire::HeldFlushSink writer(connection_writer);
  wire::ReleasingSource releasing(connection_reader, writer);
  BoundedSource reader(releasing, limits, cancelled);
  while (true) {
    if (cancelled && cancelled->is_cancelled()) return;
    IterationResult result;
    try {
      result = ServeOneRequest(server, reader, writer, connection);
    } catch (...) {
      // Handlers and states are guarded; anything else escaping an
      // iteration leaves the connection at an unknown position.
      result = Failed(RpcError("RuntimeError", "handler panicked"));
    }
    // The flush error is ignored: the next read decides.
    (void)writer.Flush();
    if (result.outcome == Outcome::kNext) continue;
    if (result.outcome == Outcome::kFail && log_failure) {
      const std::string error = result.error->ToString();
      if (!connection_writer.ReportFailure(error)) {
        logging::Log(logging::Level::kWarn, kServeLoopTarget, kServeLoopFailedMessage, {{"error", error}});
      }
    }
    return;
  }
}

}  // namespace

void RpcServer::serve_with_context(wire::ByteSource& reader, wire::ByteSink& writer,
                                   auth::ConnectionContext connection,
                                   const wire::RequestLimits& limits) const {
  ServeLoop(*this, reader, writer, connection, nullptr, true, limits);
}

void RpcServer::serve_with_cancellation(wire::ByteSource& reader, wire::ByteSink& writer,
                                        auth::ConnectionContext connection,
                                        const CancellationSignal& cancelled,
                                        const wire::RequestLimits& limits) const {
  ServeLoop(*this, reader, writer, connection, &cancelled, false, limits);
}

}  // namespace tazu_rpc::server
