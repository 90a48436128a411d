/*
 * Serves streaming calls over separate HTTP requests. An init request runs the stream handler and,
 * for a producer, its first turn; each exchange request rebuilds the stream's state from the
 * client's token and runs one more turn or a cancel. A stream that goes on sends the client a new
 * state token for the next request. Until the stream is set up, a failure returns early with its
 * own response; after that, failures become error batches in one AnswerStream, and FinishAnswer
 * turns it into the response and closes the access record.
 */
#include "tazu_rpc/http/stream_call.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/array_data.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/http/access_record.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/blocking.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/sticky_step.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/cast_batch.h"
#include "tazu_rpc/stream/dispatch.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {
namespace {

using stream::Emitted;
using stream::EmittedBatch;

HttpResponse Refuse(const HttpState& state, uint16_t status, const RpcError& error,
                    std::string_view request_id) {
  return arrow_error(state, status, error, request_id);
}

RpcError UnknownStreamMethod(std::string_view method) {
  return RpcError::WithMessage("AttributeError", "Unknown stream method: '" + std::string(method) + "'");
}

// A null info, for a method that was not found, and a unary method both answer false, so the
// callers give the same 404 for either.
bool IsStreamMethod(const server::MethodInfo* info) {
  return info != nullptr && info->kind != server::MethodKind::kUnary;
}

// An absent limit means no limit, so a present one wins: none and 500 give 500, 800 and 500 give
// 500, and two absent limits give none.
std::optional<uint64_t> Smaller(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A view of the value under `key`: the tokens are kilobytes of text, read
// where they lie in the input batch's metadata.
std::optional<std::string_view> Find(const MetadataMap& metadata, std::string_view key) {
  // The view points into the map's own string, so it is valid only while the map lives and that
  // entry is unchanged. Only the key is copied, for the lookup.
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// The answer body of one streamed request: the header stream when there is
// one, then the output stream with its log, data, token and error batches.
// The first write that fails is kept and every later write skipped, so the
// route answers that failure instead of a stream cut short.
class AnswerStream {
 public:
  // Calls must keep an order: header() first if there is one, then open() once, then logs, data,
  // tokens and errors, and finish() last. The batch writers use writer_ and empty_, which are null
  // until open() has set them.
  AnswerStream(std::string_view server_id, std::string_view request_id)
      : envelope_(server_id, request_id) {}
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  void header(const stream::StreamResult& result, const std::vector<log::LogMessage>& logs) {
    // The header stream goes into the same sink as the output stream, so the body holds the two
    // one after the other.
    Try([&] { return stream::write_header_stream(sink_, result, envelope_, logs); });
  }

  void open(const arrow::SchemaPtr& schema) {
    Try([&]() -> Result<void> {
      TAZU_ASSIGN_OR_RETURN(writer_, wire::IpcStreamWriter::Open(sink_, schema));
      // Logs, errors and tokens travel as metadata on this zero-row batch. It has the output
      // schema because every batch of an IPC stream must match the stream's schema.
      TAZU_ASSIGN_OR_RETURN(empty_, wire::EmptyBatch(schema));
      return {};
    });
  }

  void logs(const std::vector<log::LogMessage>& messages) {
    for (const log::LogMessage& message : messages) log(message);
  }
  void log(const log::LogMessage& message) {
    Try([&] { return writer_->WriteBatch(*empty_, envelope_.log(message)); });
  }
  void error(const RpcError& error) {
    Try([&] { return writer_->WriteBatch(*empty_, envelope_.error(error)); });
    // Kept even when the write was skipped or failed, so that FinishAnswer can report it. A second
    // call replaces the first error.
    error_ = error;
  }
  void data(const arrow::RecordBatch& batch, const MetadataMap* metadata) {
    if (failure_) return;
    // Room for the batch before it is written: the body otherwise grows by
    // doubling and copies what it holds each time.
    size_t room = kMessageRoom;
    // An estimate that can run high: Arrow counts whole buffers, so a small slice of a large array
    // asks for room for all of it.
    for (int i = 0; i < batch.num_columns(); ++i)
      room += static_cast<size_t>(arrow::TotalBufferSize(*batch.column(i)->data()));
    if (metadata) {
      for (const auto& [key, value] : *metadata) room += key.size() + value.size();
    }
    // Growth stays geometric, so that a turn of many batches is not copied
    // once per batch.
    const size_t needed = sink_.bytes().size() + room;
    // With 10,000 bytes written, a capacity of 12,000 and a room of 5,000, 15,000 are needed and
    // 24,000 are reserved. With a room of 50,000, 60,000 are needed, which is more than double the
    // capacity, so 60,000 are reserved.
    if (needed > sink_.bytes().capacity())
      sink_.Reserve(std::max(needed, 2 * sink_.bytes().capacity()));
    Try([&] { return writer_->WriteBatch(batch, metadata); });
  }
  // A zero-row batch carrying `tokens`.
  void tokens(const MetadataMap& tokens) {
    Try([&] { return writer_->WriteBatch(*empty_, tokens); });
  }

  // The last error batch written, if any.
  const std::optional<RpcError>& error_written() const { return error_; }

  // The body, or the first failed write.
  Result<std::vector<uint8_t>> finish() {
    // Finishing goes through Try as well, so it is skipped after an earlier failure, and a failure
    // of its own is reported in the same way.
    Try([&] { return writer_->Finish(); });
    if (failure_) return errors::Fail(std::move(*failure_));
    return sink_.Take();
  }

 private:
  template <typename Write>
  void Try(Write&& write) {
    // This check also protects the null members: when open() or an earlier header() failed,
    // writer_ may be null, and the later lambdas that would dereference it are not run.
    if (failure_) return;
    if (Result<void> done = write(); !done) failure_ = std::move(done).error();
  }

  // Beyond a batch's buffers and metadata: its message header and padding,
  // then the token batch and the end of the stream that usually follow it.
  static constexpr size_t kMessageRoom = 4096;

  wire::VectorSink sink_;
  server::EnvelopeMeta envelope_;
  std::unique_ptr<wire::IpcStreamWriter> writer_;
  arrow::RecordBatchPtr empty_;
  std::optional<RpcError> failure_;
  std::optional<RpcError> error_;
};

// Who runs a turn: the caller, its cookies and the request the turn's call
// context is built from.
struct TurnCaller {
  // The members are references, so a TurnCaller must not outlive the handler's locals it was built
  // from. Both handlers build it on the stack and use it within one request.
  const server::Request& request;
  const AuthenticatedCaller& caller;
  const std::map<std::string, std::string>& cookies;
  const std::shared_ptr<sticky::StickySinkImpl>& sticky;
  const std::shared_ptr<server::CallCancellation>& cancellation;
};

server::CallContext TurnContext(const HttpState& state, const TurnCaller& turn,
                                const ResponseBudget& budget) {
  // stream_init sets the same fields by hand on the context of its handler, so a change to what a
  // context carries has to be made in both places.
  server::CallContext context = server::CallContext::with_auth_cookies(
      *state.server, turn.request, turn.caller.context, turn.caller.evidence, turn.cookies);
  context.response_budget = budget.response;
  context.accepted_max_response_bytes = budget.ceiling;
  if (turn.sticky) context.set_sticky(turn.sticky);
  context.set_cancellation(turn.cancellation);
  return context;
}

struct TurnCounts {
  // Counts only batches that WriteData wrote without a storage failure; log items are not counted.
  uint64_t data_batches = 0;
  uint64_t rows = 0;
};

// Writes one data batch of a turn, moved to storage when it must be; a
// failed move is written as the error batch instead (answered false).
bool WriteData(const HttpState& state, AnswerStream& answer, const EmittedBatch& data,
               const MetadataMap* metadata, const arrow::SchemaPtr& schema,
               std::optional<uint64_t> force_limit, uint64_t& externalized, std::string_view method,
               TurnCounts& counts) {
  // There are three outcomes: an error, an empty optional when the batch stays in the answer, or a
  // pointer batch that goes out in its place.
  Result<std::optional<external::PointerBatch>> pointer = run_blocking([&] {
    return externalize_stream_batch(state, data.batch, schema, metadata, force_limit, externalized,
                                    method);
  });
  if (!pointer) {
    answer.error(pointer.error());
    return false;
  }
  if (*pointer) {
    // The pointer batch goes out with its own metadata. The caller's metadata, which may hold the
    // state token, was handed to externalize_stream_batch and is not added again here.
    answer.data(*(*pointer)->batch, &(*pointer)->metadata);
  } else {
    answer.data(*data.batch, metadata);
  }
  counts.data_batches += 1;
  // Rows come from the original batch, so a batch of 1,000 rows counts as 1,000 even when only its
  // pointer is sent.
  counts.rows += static_cast<uint64_t>(data.batch->num_rows());
  return true;
}

// The handlers read finished to decide on a state token: when it is true they send none, and the
// stream ends with this answer.
struct ProducerTurn {
  TurnCounts counts;
  // The producer finished the stream, wrote no data batch, or failed.
  bool finished = false;
};

// One produce() turn: its logs, then its items in order (data batches
// through externalisation with the response budget as force limit), or its
// error batch.
ProducerTurn RunProducerTurn(const HttpState& state, const TurnCaller& turn,
                             const stream::StreamStateKind& producer, MetadataMap tick_metadata,
                             const arrow::SchemaPtr& output, const ResponseBudget& budget,
                             AnswerStream& answer, uint64_t& externalized, std::string_view method) {
  // Each turn has a context of its own. In stream_init the handler's logs were drained from
  // another context, so they do not show up here a second time.
  server::CallContext context = TurnContext(state, turn, budget);
  context.set_tick_metadata(std::move(tick_metadata));
  stream::OutputCollector collector(output);
  Result<void> produced = run_blocking([&] { return guarded_produce(producer, collector, context); });
  // Drained before the error check, so the logs of a failed produce() still reach the client,
  // ahead of the error batch. The items it had collected by then are dropped.
  answer.logs(context.drain_logs());
  ProducerTurn result;
  if (!produced) {
    answer.error(produced.error());
    result.finished = true;
    return result;
  }
  for (const Emitted& item : collector.take_items()) {
    if (const auto* message = std::get_if<log::LogMessage>(&item)) {
      answer.log(*message);
      continue;
    }
    const EmittedBatch& data = std::get<EmittedBatch>(item);
    if (!WriteData(state, answer, data, data.metadata ? &*data.metadata : nullptr, output,
                   budget.response, externalized, method, result.counts)) {
      // WriteData has already written the error batch. Marking the turn finished drops the
      // remaining items and keeps the caller from sending a token after the error.
      result.finished = true;
      return result;
    }
  }
  // A turn without a data batch ends the stream, even if it wrote logs and the collector was not
  // finished. A producer that wants another turn must therefore emit at least one data batch; its
  // number of rows does not matter here.
  result.finished = collector.finished() || result.counts.data_batches == 0;
  return result;
}

// encode_state in its guard, keeping a copy of the bytes for the access
// record when there is one.
EncodeState Encoder(const stream::StreamStateKind& stream_state,
                    std::optional<StreamAccessRecord>& record, std::vector<uint8_t>& encoded) {
  // The lambda holds references, so the state, the record and the buffer must outlive it. The
  // callers hand the bytes on to the record only after the token has been written, so a failed
  // token build leaves the record without them.
  return [&stream_state, &record, &encoded]() -> Result<std::vector<uint8_t>> {
    Result<std::vector<uint8_t>> bytes =
        run_blocking([&] { return guarded_encode_state(stream_state); });
    if (bytes && record) encoded = *bytes;
    return bytes;
  };
}

// The end of every request that set up its stream: the body (an error
// stream of `schema` when the in-memory answer could not be written), the
// externalised bytes, the response cap, the error header, and the end of
// the access record with the error the client gets.
HttpResponse FinishAnswer(const HttpState& state, AnswerStream& answer,
                          const arrow::SchemaPtr& schema, std::optional<uint64_t> response_budget,
                          const std::shared_ptr<sticky::StickySinkImpl>& sticky_sink,
                          std::optional<StreamAccessRecord> record, external::ExternalizedScope& scope,
                          std::string_view method, std::string_view request_id) {
  const server::RpcServer& server = *state.server;
  std::optional<RpcError> error = answer.error_written();
  Result<std::vector<uint8_t>> body = answer.finish();
  if (!body) {
    // The partial body is thrown away together with any error batch in it, so the write failure
    // replaces that error as the one reported.
    error = std::move(body).error();
    body = error_stream_bytes(schema, *error, server.server_id(), request_id);
  }
  const uint64_t externalized = scope.finish();
  HttpResponse response;
  // The check takes the size of the whole body, with logs, tokens and stream framing. When it
  // fails, everything written is dropped, including the state token, and the client gets just the
  // error.
  if (std::optional<RpcError> replaced = response_too_large_error(response_budget, body->size(), method)) {
    response = cap_error_response(schema, *replaced, server.server_id(), request_id);
    error = std::move(replaced);
  } else {
    response = arrow_response(200, std::move(*body));
    // An error inside the stream keeps status 200, since the body is still a valid stream; the
    // stamp marks the response as failed.
    if (error) stamp_rpc_error(response);
  }
  // Must come after the branches above, because each of them assigns a new response and would lose
  // headers set earlier.
  if (sticky_sink) sticky::stamp_session_headers(response.headers, state, *sticky_sink);
  if (record) {
    record->info.externalized_bytes = externalized;
    // No state token reached the client.
    if (error) record->info.state_bytes.clear();
  }
  // The record is moved away here, so its fields have to be filled in before this call.
  finish_stream_record(std::move(record), error ? &*error : nullptr, response);
  return response;
}

// The request or input batch behind a "tazu_rpc.location" pointer, when
// the server has an external location; nothing to do otherwise.
Result<std::optional<external::PointerBatch>> FetchIfExternal(const HttpState& state,
                                                              const arrow::RecordBatchPtr& batch,
                                                              const MetadataMap& metadata) {
  const auto& config = state.server->external_location();
  // Without a configured location, a batch that carries the pointer key is used just as it was
  // received.
  if (!config || !metadata.contains(std::string(server::kLocationKey))) return std::nullopt;
  TAZU_ASSIGN_OR_RETURN(external::PointerBatch fetched,
                        run_blocking([&] { return fetch_external_request(batch, metadata, *config); }));
  return fetched;
}

}  // namespace

// Starts a stream. The checks run first and each returns its own response; the access record and
// the externalisation scope begin only once the parameters fit the method. From there on, each way
// out has to finish both.
HttpResponse stream_init(const HttpState& state, HttpRequest& http, std::string_view method,
                         const std::optional<std::string>& protocol) {
  const server::RpcServer& server = *state.server;
  std::variant<PreparedCall, HttpResponse> prepared = prepare_call(state, http, method);
  if (auto* refused = std::get_if<HttpResponse>(&prepared)) return std::move(*refused);
  PreparedCall& call = std::get<PreparedCall>(prepared);

  Result<server::Request> parsed = parse_request_from_body(call.body);
  if (!parsed) return Refuse(state, 400, parsed.error(), "");
  server::Request& request = *parsed;
  // The method is looked up by the route's name, so a body made for another method must be refused
  // before its parameters reach the wrong handler.
  if (request.method != method)
    return Refuse(state, 400, method_mismatch(method, request.method), request.request_id);
  if (auto adopted = adopt_path_protocol(request, protocol); !adopted) {
    return Refuse(state, 400, adopted.error(), request.request_id);
  }
  if (auto version = server::validate_protocol_version(server.protocol_version(), *request.metadata);
      !version) {
    return Refuse(state, 400, version.error(), request.request_id);
  }
  Result<std::optional<external::PointerBatch>> fetched =
      FetchIfExternal(state, request.batch, *request.metadata);
  if (!fetched) {
    return cap_error_response(stream::empty_schema(), fetched.error(), server.server_id(),
                              request.request_id);
  }
  // Only the batch is replaced and the request keeps its own metadata, unlike stream_exchange,
  // which takes both from the fetched batch. It has to happen before the parameter check, which
  // needs the real columns.
  if (*fetched) request.batch = std::move((*fetched)->batch);

  const server::MethodInfo* info = server.method(method);
  if (!IsStreamMethod(info))
    return Refuse(state, 404, UnknownStreamMethod(method), request.request_id);
  if (auto fits = server::validate_parameter_batch(*request.batch, *info->params_schema); !fits) {
    return Refuse(state, 400, fits.error(), request.request_id);
  }

  // Names the stream in the access record and goes into the init tokens. Exchanges get it back
  // from the resolved call, so the records of one stream share the id.
  const std::string stream_id = new_session_id();
  std::optional<StreamAccessRecord> record =
      StreamAccessRecord::begin(server, request, call.caller.context, http.headers, "stream",
                                stream_id, http.body.size(), request.batch.get());
  if (record) {
    record->statistics.input_batches = 1;
    record->statistics.input_rows = static_cast<uint64_t>(request.batch->num_rows());
  }
  // The handler, the first turn, the tokens and the answer run on this
  // thread, inside one externalisation scope.
  external::ExternalizedScope scope = external::ExternalizedScope::New();

  server::CallContext context = server::CallContext::with_auth_cookies(
      server, request, call.caller.context, call.caller.evidence, call.cookies);
  context.response_budget = call.budget.response;
  context.accepted_max_response_bytes = call.budget.ceiling;
  if (call.sticky) context.set_sticky(call.sticky);
  context.set_cancellation(http.cancellation);
  Result<stream::StreamResult> started =
      run_blocking([&] { return guarded_stream_handler(*info, request, context); });
  // Drained once for both uses below: the logs go into the header stream or to the start of the
  // output stream, but not into both.
  const std::vector<log::LogMessage> logs = context.drain_logs();
  if (started && !started->output_schema) {
    // A handler that succeeds without an output schema is treated as failed, because opening the
    // answer, the first turn and the tokens all need that schema.
    started = errors::Fail("RuntimeError", "stream handler answered no output schema");
  }
  if (!started) {
    // Only the error: the handler's logs are not sent.
    HttpResponse response =
        arrow_response(200, error_stream_bytes(stream::empty_schema(), started.error(),
                                               server.server_id(), request.request_id));
    stamp_rpc_error(response);
    // This path does not go through FinishAnswer, so it has to close the scope and the record
    // itself.
    const uint64_t moved = scope.finish();
    if (record) record->info.externalized_bytes = moved;
    finish_stream_record(std::move(record), &started.error(), response);
    return response;
  }
  stream::StreamResult& result = *started;

  AnswerStream answer(server.server_id(), request.request_id);
  if (result.header) answer.header(result, logs);
  answer.open(result.output_schema);
  if (!result.header) answer.logs(logs);

  uint64_t externalized = 0;
  bool finished = false;
  // Only a producer runs a turn during init. An exchange stream waits for input, so its first
  // answer holds the header or logs and the tokens, and finished stays false.
  if (result.state.producer()) {
    const TurnCaller turn{request, call.caller, call.cookies, call.sticky, http.cancellation};
    ProducerTurn first = RunProducerTurn(state, turn, result.state, *request.metadata,
                                         result.output_schema, call.budget, answer, externalized,
                                         method);
    finished = first.finished;
    if (record) {
      record->statistics.output_batches = first.counts.data_batches;
      record->statistics.output_rows = first.counts.rows;
    }
  }
  if (!finished) {
    std::vector<uint8_t> encoded;
    // The schemas, the stream id and the budget go in here; an exchange later reads such values
    // back through resolve_call.
    Result<InitTokens> tokens =
        build_init_tokens(state, call.caller.context, Encoder(result.state, record, encoded),
                          result.output_schema, result.input_schema, stream_id, call.budget);
    if (tokens) {
      // This is where the call token is sent. The answers to exchanges carry a new state token
      // alone.
      answer.tokens({{std::string(kStateTokenKey), tokens->state_token},
                     {std::string(kCallTokenKey), tokens->call_token}});
      if (record) record->info.state_bytes = std::move(encoded);
    } else {
      // Any data batches of the first turn are already in the answer, so the client receives them
      // followed by this error and no token.
      answer.error(tokens.error());
    }
  }
  return FinishAnswer(state, answer, result.output_schema, call.budget.response, call.sticky,
                      std::move(record), scope, method, request.request_id);
}

// Continues a stream from the client's tokens. The steps build on each other: the state token
// gives the cursor, the cursor and the optional call token give the call's schemas and limits, and
// the method's decoder turns the cursor's bytes into a state. The access record and the scope
// begin after all of this has succeeded.
HttpResponse stream_exchange(const HttpState& state, HttpRequest& http, std::string_view method,
                             const std::optional<std::string>& protocol) {
  const server::RpcServer& server = *state.server;
  std::variant<PreparedCall, HttpResponse> prepared = prepare_call(state, http, method);
  if (auto* refused = std::get_if<HttpResponse>(&prepared)) return std::move(*refused);
  PreparedCall& call = std::get<PreparedCall>(prepared);

  Result<wire::BatchWithMetadata> read = read_input_batch(call.body);
  if (!read) return Refuse(state, 400, read.error(), "");
  arrow::RecordBatchPtr input = std::move(read->batch);
  MetadataMap received = std::move(read->metadata);
  Result<std::optional<external::PointerBatch>> fetched = FetchIfExternal(state, input, received);
  if (!fetched) {
    return cap_error_response(stream::empty_schema(), fetched.error(), server.server_id(),
                              Find(received, server::kRequestIdKey).value_or(""));
  }
  if (*fetched) {
    input = std::move((*fetched)->batch);
    // The metadata is replaced too, so the tokens, the cancel flag and the ids below are read from
    // the fetched batch.
    received = std::move((*fetched)->metadata);
  }
  // One map for the whole turn: the synthetic request below shares it, and
  // the token views point into it.
  const auto shared_metadata = std::make_shared<const MetadataMap>(std::move(received));
  const MetadataMap& metadata = *shared_metadata;

  const std::optional<std::string_view> state_token = Find(metadata, kStateTokenKey);
  if (!state_token) {
    return Refuse(state, 400, RpcError("RuntimeError", "Missing state token in exchange request"), "");
  }
  // A cancel still needs a valid state token and a decodable state, because the cancel hook runs
  // on that state.
  const bool cancel = stream::cancel_requested(metadata);
  const std::optional<std::string_view> call_token = Find(metadata, kCallTokenKey);

  Result<UnpackedCursor> cursor = unpack_cursor_token(state, call.caller.context, *state_token);
  if (!cursor) return Refuse(state, 400, cursor.error(), "");
  Result<std::shared_ptr<const ResolvedCall>> resolved =
      resolve_call(state, call.caller.context, *cursor, call_token);
  if (!resolved) return Refuse(state, 400, resolved.error(), "");
  const ResolvedCall& stream_call = **resolved;

  // The tighter of what this request and the call's /init allowed.
  ResponseBudget budget{Smaller(call.budget.response, stream_call.response_budget),
                        Smaller(call.budget.ceiling, stream_call.ceiling_budget)};
  // Each limit was narrowed by itself, so the ceiling can end up above the response limit. If this
  // request allows 8,000 with a ceiling of 10,000 and init allowed 2,000 with no ceiling, the
  // result is 2,000 and 10,000, and the ceiling is then lowered to 2,000.
  if (budget.response && budget.ceiling && *budget.response < *budget.ceiling)
    budget.ceiling = budget.response;

  Result<arrow::SchemaPtr> output_schema = read_schema_bytes(stream_call.output_schema_bytes);
  if (!output_schema) return Refuse(state, 400, output_schema.error(), "");
  arrow::SchemaPtr input_schema;
  // Empty bytes mean that the stream declared no input schema. input_schema then stays null and
  // the input reaches the exchange without a schema check or cast.
  if (!stream_call.input_schema_bytes.empty()) {
    Result<arrow::SchemaPtr> parsed = read_schema_bytes(stream_call.input_schema_bytes);
    if (!parsed) return Refuse(state, 400, parsed.error(), "");
    input_schema = std::move(*parsed);
  }

  const server::MethodInfo* info = server.method(method);
  if (!IsStreamMethod(info)) return Refuse(state, 404, UnknownStreamMethod(method), "");
  // Without a decoder no token could ever continue this method. That is a matter of how the server
  // registered it, hence 500 and not 400.
  if (!info->state_decoder) {
    return Refuse(state, 500,
                  RpcError::WithMessage("RuntimeError", "Stream method '" + std::string(method) +
                                                            "' is registered without a state decoder; it cannot "
                                                            "serve HTTP continuation requests"),
                  "");
  }
  Result<stream::StreamStateKind> decoded =
      run_blocking([&] { return guarded_state_decoder(*info, cursor->state_bytes); });
  // The state bytes come out of the token the client sent, so a failed decode counts as a bad
  // request.
  if (!decoded) return Refuse(state, 400, decoded.error(), "");
  const stream::StreamStateKind& stream_state = *decoded;

  // The request the call context and the records see: the route's method,
  // the ids of the input metadata, no parameters.
  Result<arrow::RecordBatchPtr> no_parameters = wire::EmptyBatch(stream::empty_schema());
  if (!no_parameters) return Refuse(state, 500, no_parameters.error(), "");
  server::Request request{
      .method = std::string(method),
      .protocol = std::string(Find(metadata, server::kProtocolKey).value_or("")),
      .request_id = std::string(Find(metadata, server::kRequestIdKey).value_or("")),
      .batch = std::move(*no_parameters),
      .metadata = shared_metadata,
  };
  if (auto adopted = adopt_path_protocol(request, protocol); !adopted) {
    return Refuse(state, 400, adopted.error(), request.request_id);
  }

  // No parameter batch is passed, since the request made above has none; the input batch appears
  // in the statistics instead.
  std::optional<StreamAccessRecord> record =
      StreamAccessRecord::begin(server, request, call.caller.context, http.headers, "stream",
                                stream_call.stream_id, http.body.size(), nullptr);
  if (record) {
    record->info.cancelled = cancel;
    record->statistics.input_batches = 1;
    record->statistics.input_rows = static_cast<uint64_t>(input->num_rows());
  }
  external::ExternalizedScope scope = external::ExternalizedScope::New();
  const TurnCaller turn{request, call.caller, call.cookies, call.sticky, http.cancellation};
  // Used by the cancel and exchange branches. A producer turn makes its own context in
  // RunProducerTurn and drains its logs from there.
  server::CallContext context = TurnContext(state, turn, budget);
  AnswerStream answer(server.server_id(), request.request_id);
  const arrow::SchemaPtr& output = *output_schema;
  uint64_t externalized = 0;
  TurnCounts counts;
  std::vector<uint8_t> encoded;

  if (cancel) {
    // The stream is over: its logs, and the cancel's failure, close it.
    Result<void> cancelled = run_blocking([&] { return guarded_on_cancel(stream_state, context); });
    // No token is written in this branch, and the counts stay at zero.
    answer.open(output);
    answer.logs(context.drain_logs());
    if (!cancelled) answer.error(cancelled.error());
  } else if (stream_state.exchange()) {
    // A matching schema skips the cast. A failed cast is an error batch and not a 400, because by
    // now the output schema is known and the record has begun.
    if (input_schema && !stream::SameSchema(input->schema(), input_schema)) {
      Result<arrow::RecordBatchPtr> cast = server::cast_batch(*input, input_schema);
      if (!cast) {
        answer.open(output);
        answer.error(cast.error());
        return FinishAnswer(state, answer, output, budget.response, call.sticky, std::move(record),
                            scope, method, request.request_id);
      }
      input = std::move(*cast);
    }
    context.set_tick_metadata(strip_framework_tick_metadata(metadata));
    // Output is held in the collector until the exchange has returned and the token is built, so
    // that a failure in either one sends no data batches.
    stream::OutputCollector collector(output);
    Result<void> exchanged =
        run_blocking([&] { return guarded_exchange(stream_state, *input, collector, context); });
    answer.open(output);
    answer.logs(context.drain_logs());
    if (!exchanged) {
      answer.error(exchanged.error());
    } else if (Result<std::string> token = build_cursor_token(
                   state, call.caller.context, Encoder(stream_state, record, encoded), cursor->call_id);
               !token) {
      // The token is built before any item is written, because the data batches carry it. When it
      // fails, the items are dropped and the client gets the logs and this error.
      answer.error(token.error());
    } else {
      // Each data batch carries the next state token; a turn without one
      // sends it on a token batch.
      bool written = true;
      for (const Emitted& item : collector.take_items()) {
        if (const auto* message = std::get_if<log::LogMessage>(&item)) {
          answer.log(*message);
          continue;
        }
        const EmittedBatch& data = std::get<EmittedBatch>(item);
        MetadataMap with_token = data.metadata.value_or(MetadataMap{});
        // Overwrites any value the stream itself set under this key, so the client cannot mistake
        // it for the real token.
        with_token[std::string(kStateTokenKey)] = *token;
        written = WriteData(state, answer, data, &with_token, output, budget.response, externalized,
                            method, counts);
        // The error batch is already written and must be the last one. Earlier data batches stay
        // in the answer, but the record gets no state bytes.
        if (!written) break;
      }
      // With three data batches, all three carry the same token and no token batch follows. With
      // logs alone, one token batch is sent, since the client could not go on without it.
      if (written && counts.data_batches == 0)
        answer.tokens({{std::string(kStateTokenKey), *token}});
      if (written && record) record->info.state_bytes = std::move(encoded);
    }
  } else {
    answer.open(output);
    ProducerTurn produced = RunProducerTurn(state, turn, stream_state,
                                            strip_framework_tick_metadata(metadata), output, budget,
                                            answer, externalized, method);
    // The first turn ran in stream_init, so this branch handles the second and later turns of a
    // producer.
    counts = produced.counts;
    // The token follows the data on a batch of its own, unlike in an exchange, because only the
    // completed turn shows whether the stream goes on.
    if (!produced.finished) {
      Result<std::string> token = build_cursor_token(
          state, call.caller.context, Encoder(stream_state, record, encoded), cursor->call_id);
      if (token) {
        answer.tokens({{std::string(kStateTokenKey), *token}});
        if (record) record->info.state_bytes = std::move(encoded);
      } else {
        // The turn's data batches are already written, so the error comes after them and the
        // stream cannot be continued from this answer.
        answer.error(token.error());
      }
    }
  }
  if (record) {
    // Set before FinishAnswer takes the record. A failed cast returned earlier and leaves the
    // output counts untouched.
    record->statistics.output_batches = counts.data_batches;
    record->statistics.output_rows = counts.rows;
  }
  return FinishAnswer(state, answer, output, budget.response, call.sticky, std::move(record), scope,
                      method, request.request_id);
}

void mount_stream_routes(Router& router, const std::shared_ptr<const HttpState>& state) {
  // The handlers capture the shared pointer by value, so the state lives at least as long as the
  // routes that use it.
  router.add(
      "POST", prefixed(*state, "/{method}/init"),
      [state](HttpRequest& request) {
        return stream_init(*state, request, request.params["method"], std::nullopt);
      },
      authenticate_method_head(state));
  router.add(
      "POST", prefixed(*state, "/{method}/exchange"),
      [state](HttpRequest& request) {
        return stream_exchange(*state, request, request.params["method"], std::nullopt);
      },
      authenticate_method_head(state));
  // These two routes differ from the first two in passing on the protocol named in the path, which
  // adopt_path_protocol applies to the request before the stream runs.
  router.add(
      "POST", prefixed(*state, "/{protocol}/{method}/init"),
      [state](HttpRequest& request) {
        return stream_init(*state, request, request.params["method"], request.params["protocol"]);
      },
      authenticate_method_head(state));
  router.add(
      "POST", prefixed(*state, "/{protocol}/{method}/exchange"),
      [state](HttpRequest& request) {
        return stream_exchange(*state, request, request.params["method"], request.params["protocol"]);
      },
      authenticate_method_head(state));
}

}  // namespace tazu_rpc::http
