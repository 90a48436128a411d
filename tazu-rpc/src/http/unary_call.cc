/*
 * Answers unary calls over HTTP and holds the request readers and checks that go with them.
 * prepare_call authenticates the caller, settles the budget and decompresses the body; unary_call
 * then parses the request, reconciles it with the route, runs the handler and writes logs and
 * result as one Arrow stream. Most refusals before the handler are error responses with a 4xx
 * status, whereas a handler's error travels inside a 200 answer. Size limits are applied last, on
 * the finished bytes, and can replace the whole answer.
 */
#include "tazu_rpc/http/unary_call.h"

#include <variant>
#include <vector>

#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/external/external.h"
#include "tazu_rpc/http/access_record.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/blocking.h"
#include "tazu_rpc/http/encoding.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/sticky_step.h"
#include "tazu_rpc/reflection/reflection.h"
#include "tazu_rpc/server/call_context.h"
#include "tazu_rpc/server/envelope_meta.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/token_identity.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/writer.h"

namespace tazu_rpc::http {

// ---------------------------------------------------------------------------
// Request readers

namespace {

// The first batch of the body's stream, with every further message read and
// checked; nothing for an empty stream.
Result<std::optional<wire::BatchWithMetadata>> FirstBatch(std::span<const uint8_t> body) {
  wire::MemorySource source(body);
  TAZU_ASSIGN_OR_RETURN(wire::IpcStreamReader reader, wire::IpcStreamReader::Open(source));
  TAZU_ASSIGN_OR_RETURN(std::optional<wire::BatchWithMetadata> first, reader.NextMessage());
  if (!first) return std::nullopt;
  // Later batches are discarded, but a fault in one still fails the request.
  TAZU_RETURN_NOT_OK(reader.DrainToEnd());
  return first;
}

}  // namespace

// Differs from read_input_batch in what an empty stream means: here it is a protocol error, there
// a runtime error of the exchange.
Result<server::Request> parse_request_from_body(std::span<const uint8_t> body) {
  TAZU_ASSIGN_OR_RETURN(auto first, FirstBatch(body));
  if (!first) return errors::Fail("ProtocolError", "empty IPC stream");
  return server::Request::from_read_batch(std::move(first->batch), std::move(first->metadata));
}

Result<wire::BatchWithMetadata> read_input_batch(std::span<const uint8_t> body) {
  TAZU_ASSIGN_OR_RETURN(auto first, FirstBatch(body));
  if (!first) return errors::Fail("RuntimeError", "no batch in exchange request");
  return std::move(*first);
}

// Opening the reader is enough to learn the schema; no batch is read, so the rest of the stream
// goes unchecked.
Result<arrow::SchemaPtr> read_schema_bytes(std::span<const uint8_t> body) {
  wire::MemorySource source(body);
  TAZU_ASSIGN_OR_RETURN(wire::IpcStreamReader reader, wire::IpcStreamReader::Open(source));
  return reader.schema();
}

// Lenient by design of its loop: a piece without '=' is skipped, not refused. The header `a=1;
// junk; b="x y"; a=2` gives a=2 and b=x y, since a later cookie overwrites an earlier one of the
// same name.
std::map<std::string, std::string> parse_cookies(std::optional<std::string_view> header) {
  std::map<std::string, std::string> cookies;
  if (!header) return cookies;
  std::string_view rest = *header;
  while (true) {
    const size_t semicolon = rest.find(';');
    const std::string_view piece = auth::TrimWhiteSpace(rest.substr(0, semicolon));
    // Splits at the first '=', so a value may contain more of them: `t=ab==` gives `ab==`.
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = auth::TrimWhiteSpace(piece.substr(0, equals));
      std::string_view value = auth::TrimWhiteSpace(piece.substr(equals + 1));
      // The length check keeps a value that is a single quote mark from being taken as an opening
      // and a closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      cookies[std::string(name)] = std::string(value);
    }
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  return cookies;
}

// Settles which protocol the request is for. The route fills in a protocol the metadata leaves
// empty, but two different names are an error. It must run before request.protocol is compared
// with the identity and reflection protocols.
Result<void> adopt_path_protocol(server::Request& request,
                                 const std::optional<std::string>& route_protocol) {
  if (!route_protocol) return {};
  if (request.protocol.empty()) {
    request.protocol = *route_protocol;
    return {};
  }
  if (request.protocol != *route_protocol) {
    return errors::Fail(RpcError::WithMessage(
        "ProtocolError", "Protocol mismatch: route names '" + *route_protocol +
                             "', request metadata names '" + request.protocol + "'"));
  }
  return {};
}

// Gives a handler that returned no batch an answer with the right schema and zero rows, so the
// writer is not handed a null.
Result<arrow::RecordBatchPtr> result_or_empty_batch(arrow::RecordBatchPtr result,
                                                    const arrow::SchemaPtr& schema) {
  if (result) return result;
  return wire::EmptyBatch(schema);
}

// The configured limit can lower the transport's limit but not raise it: 10 and 50 give 10, and so
// do 50 and 10.
uint64_t request_body_limit(const HttpState& state) {
  uint64_t limit = state.transport_body_limit;
  if (auto configured = state.effective_request_limit()) limit = std::min(limit, *configured);
  return limit;
}

RpcError method_mismatch(std::string_view route_method, std::string_view request_method) {
  return RpcError::WithMessage(
      "ProtocolError", "Method mismatch: route names '" + std::string(route_method) +
                           "', request metadata names '" + std::string(request_method) + "'");
}

// The pointer refers to the binding's own map entry, so it must not be used after the binding is
// gone. Null means the method is unknown.
const server::MethodInfo* identity_method_lookup(const token_identity::IdentityBinding& binding,
                                                 std::string_view method) {
  auto it = binding.methods().find(std::string(method));
  return it == binding.methods().end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// The unary route

namespace {

// The answer stream of a call that ran: the result schema, the log batches,
// then `tail` (a batch and its metadata) or the error batch. Write failures
// of the in-memory writer are reported so that the caller can answer the
// error instead.
struct Tail {
  // Borrowed, like the other two. It must be set whenever `error` is null, because WriteAnswer
  // then dereferences it.
  const arrow::RecordBatch* batch = nullptr;
  const MetadataMap* metadata = nullptr;
  // Takes precedence: when set, the batch and its metadata are ignored.
  const RpcError* error = nullptr;
};

Result<std::vector<uint8_t>> WriteAnswer(const arrow::SchemaPtr& schema,
                                         const std::vector<log::LogMessage>& logs,
                                         std::string_view server_id, std::string_view request_id,
                                         Tail tail) {
  wire::VectorSink sink;
  TAZU_ASSIGN_OR_RETURN(auto writer, wire::IpcStreamWriter::Open(sink, schema));
  server::EnvelopeMeta envelope(server_id, request_id);
  arrow::RecordBatchPtr empty;
  // Log messages and errors travel as metadata on a zero-row batch. One such batch serves them
  // all, and it is not built when there is nothing to carry.
  if (!logs.empty() || tail.error) {
    TAZU_ASSIGN_OR_RETURN(empty, wire::EmptyBatch(schema));
  }
  for (const log::LogMessage& message : logs)
    TAZU_RETURN_NOT_OK(writer->WriteBatch(*empty, &envelope.log(message)));
  if (tail.error) {
    TAZU_RETURN_NOT_OK(writer->WriteBatch(*empty, &envelope.error(*tail.error)));
  } else {
    TAZU_RETURN_NOT_OK(writer->WriteBatch(*tail.batch, tail.metadata));
  }
  // Ends the stream; the bytes are taken from the sink after this so that they include the ending.
  TAZU_RETURN_NOT_OK(writer->Finish());
  return sink.Take();
}

HttpResponse Refuse(const HttpState& state, uint16_t status, const RpcError& error,
                    std::string_view request_id) {
  return arrow_error(state, status, error, request_id);
}

}  // namespace

// The steps run from who calls to what was sent, and the first refusal ends them. The body is
// decompressed last, so a call refused earlier does not cost that work. Refusals carry an empty
// request id because the id is in the body, which is not yet parsed.
std::variant<PreparedCall, HttpResponse> prepare_call(const HttpState& state, const HttpRequest& http,
                                                      std::string_view method, bool with_sticky_step) {
  // Who calls; a refusal is answered as the authentication step made it.
  AuthenticationOutcome authenticated = authenticated_caller(state, http, method);
  if (auto* refused = std::get_if<HttpResponse>(&authenticated)) return std::move(*refused);

  Result<ResponseBudget> budget = effective_response_budget(state, http.headers);
  if (!budget) return Refuse(state, 400, budget.error(), "");

  const auto content_type = http.headers.first("content-type");
  // An exact comparison: the right media type with a parameter appended is also answered with 415.
  if (!content_type || !is_visible_header_value(*content_type) ||
      *content_type != kArrowStreamContentType) {
    return HttpResponse::Text(415, "need arrow content type");
  }

  // The sticky session of the call, or the answer that refuses it.
  std::shared_ptr<sticky::StickySinkImpl> sticky_sink;
  // When the step is skipped the sink stays null, and unary_call tests for that before using it.
  if (with_sticky_step) {
    sticky::StickyStep sticky_step = sticky::sticky_for_request(
        state, std::get<AuthenticatedCaller>(authenticated).context, http.headers);
    if (auto* refused = std::get_if<HttpResponse>(&sticky_step)) return std::move(*refused);
    sticky_sink = std::get<0>(std::move(sticky_step));
  }

  Result<std::vector<uint8_t>> plain =
      maybe_decompress(http.headers, http.body, request_body_limit(state));
  if (!plain) return request_decode_error(state, plain.error());
  return PreparedCall{
      .caller = std::get<AuthenticatedCaller>(std::move(authenticated)),
      .budget = *budget,
      .cookies = parse_cookies(first_visible(http.headers, "cookie")),
      .body = std::move(*plain),
      .sticky = std::move(sticky_sink),
  };
}

// Checks the request in stages, each of which may return early, and from the handler on gathers
// every failure in `call_error` so that logs, headers and the access record are still produced for
// a failed call.
HttpResponse unary_call(const HttpState& state, HttpRequest& http, std::string_view method,
                        const std::optional<std::string>& protocol) {
  const server::RpcServer& server = *state.server;

  std::variant<PreparedCall, HttpResponse> prepared = prepare_call(state, http, method);
  if (auto* refused = std::get_if<HttpResponse>(&prepared)) return std::move(*refused);
  // These references point into `prepared`, which therefore has to stay in place until the end of
  // the call.
  PreparedCall& call = std::get<PreparedCall>(prepared);
  AuthenticatedCaller& caller = call.caller;
  const ResponseBudget& budget = call.budget;
  std::map<std::string, std::string>& cookies = call.cookies;

  Result<server::Request> parsed = parse_request_from_body(call.body);
  if (!parsed) return Refuse(state, 400, parsed.error(), "");
  server::Request& request = *parsed;

  if (request.method != method) {
    return Refuse(state, 400, method_mismatch(method, request.method), request.request_id);
  }
  if (auto adopted = adopt_path_protocol(request, protocol); !adopted) {
    return Refuse(state, 400, adopted.error(), request.request_id);
  }
  // Needs the adopted protocol: a call routed as /{protocol}/{method} may name it in the path
  // alone.
  const bool identity_mode = server.identity_binding() && request.protocol == server::kIdentityProtocol;
  // Refused under every protocol, and before any dispatch, with an error that says the method is
  // retired.
  if (method == server::kDescribeMethod) {
    return Refuse(state, 404, reflection::describe_retired(), request.request_id);
  }

  // Reflection is answered by the server itself. This branch returns before the version check, the
  // method lookup and the access record, and puts the result under the response cap on its own.
  if (request.protocol == server::kReflectionProtocol) {
    // Moves the cookies out; the second move further down is not reached, since this branch
    // returns.
    const server::CallContext context = server::CallContext::with_auth_cookies(
        server, request, caller.context, caller.evidence, std::move(cookies));
    wire::VectorSink sink;
    if (auto dispatched = server.dispatch_reflection_with_hook(sink, request, context); !dispatched) {
      return Refuse(state, 500, dispatched.error(), request.request_id);
    }
    return enforce_response_body_cap(budget.response, stream::empty_schema(), sink.Take(), method,
                                     server.server_id(), request.request_id);
  }

  // Calls to the identity protocol are exempt from the server's own protocol version.
  if (!identity_mode) {
    if (auto version = server::validate_protocol_version(server.protocol_version(), *request.metadata);
        !version) {
      return Refuse(state, 400, version.error(), request.request_id);
    }
  }

  // An externalised request: the parameter batch itself comes from storage.
  if (server.external_location() && request.metadata->contains(std::string(server::kLocationKey))) {
    Result<external::PointerBatch> fetched = run_blocking([&] {
      return fetch_external_request(request.batch, *request.metadata, *server.external_location());
    });
    if (!fetched) {
      return cap_error_response(stream::empty_schema(), fetched.error(), server.server_id(),
                                request.request_id);
    }
    // Replaces the pointer batch before the parameters are validated, so the check below and the
    // handler see the fetched data.
    request.batch = std::move(fetched->batch);
  }

  const server::MethodInfo* info = identity_mode
                                       ? identity_method_lookup(*server.identity_binding(), method)
                                       : server.method(method);
  // A stream method called on this route gets the same 404 as a name that does not exist.
  if (!info || info->kind != server::MethodKind::kUnary) {
    return Refuse(
        state, 404,
        RpcError::WithMessage("AttributeError", "Unknown method: '" + std::string(method) + "'"),
        request.request_id);
  }
  if (auto fits = server::validate_parameter_batch(*request.batch, *info->params_schema); !fits) {
    return Refuse(state, 400, fits.error(), request.request_id);
  }

  // From here on the call is seen by the dispatch hook.
  server::CallContext context = server::CallContext::with_auth_cookies(
      server, request, caller.context, caller.evidence, std::move(cookies));
  context.response_budget = budget.response;
  context.accepted_max_response_bytes = budget.ceiling;
  if (call.sticky) context.set_sticky(call.sticky);
  context.set_cancellation(http.cancellation);
  // The size recorded is that of the body as received, before decompression. The record is
  // optional, hence the tests before each use.
  std::optional<StreamAccessRecord> record = StreamAccessRecord::begin(
      server, request, caller.context, http.headers, "unary", "", http.body.size(), request.batch.get());
  if (record) {
    record->statistics.input_batches = 1;
    record->statistics.input_rows = static_cast<uint64_t>(request.batch->num_rows());
  }

  // The handler, its logs, the externalisation and the answer all run on
  // this thread, inside one externalisation scope.
  external::ExternalizedScope scope = external::ExternalizedScope::New();
  Result<arrow::RecordBatchPtr> outcome =
      run_blocking([&] { return guarded_unary_handler(*info, request, context); });
  // Drained before the outcome is looked at, so a failing handler's logs are sent ahead of its
  // error.
  const std::vector<log::LogMessage> logs = context.drain_logs();

  const arrow::SchemaPtr& schema = info->result_schema;
  std::optional<RpcError> call_error;
  Result<std::vector<uint8_t>> body = std::vector<uint8_t>{};
  // Three things can set `call_error` here: the handler, moving the result to storage, and writing
  // the answer. Each leads to the single error answer below.
  if (!outcome) {
    call_error = std::move(outcome).error();
  } else {
    Result<arrow::RecordBatchPtr> result = result_or_empty_batch(std::move(*outcome), schema);
    std::optional<external::PointerBatch> pointer;
    if (result && server.external_location()) {
      uint64_t total = 0;
      auto moved = run_blocking([&] {
        return externalize_unary_result(*result, schema, nullptr, *server.external_location(),
                                        budget.response, state, total, method);
      });
      if (moved) {
        pointer = std::move(*moved);
      } else {
        call_error = std::move(moved).error();
      }
    }
    if (!result) {
      call_error = std::move(result).error();
    } else if (!call_error) {
      // With a pointer, the small batch that names the stored data goes out along with its
      // metadata; without one the result goes inline. The tail only borrows, so `pointer` and
      // `result` must live until the write is done.
      const Tail tail = pointer ? Tail{pointer->batch.get(), &pointer->metadata, nullptr}
                                : Tail{result->get(), nullptr, nullptr};
      body = WriteAnswer(schema, logs, server.server_id(), request.request_id, tail);
      // A result that cannot be written is the call's error, answered as one.
      if (!body) call_error = std::move(body).error();
      // Counts the rows of the result itself: 1000 rows moved to storage are recorded as 1000, not
      // as the rows of the pointer batch.
      if (!call_error && record) {
        record->statistics.output_batches = 1;
        record->statistics.output_rows = static_cast<uint64_t>((*result)->num_rows());
      }
    }
  }
  // Starts a fresh stream, so nothing of a half-written result is left in front of the error.
  if (call_error) {
    const Tail tail{nullptr, nullptr, &*call_error};
    body = WriteAnswer(schema, logs, server.server_id(), request.request_id, tail);
    // Last resort when even the error stream cannot be written; the logs are not passed on here.
    if (!body)
      body = error_stream_bytes(schema, *call_error, server.server_id(), request.request_id);
  }
  const uint64_t externalized = scope.finish();
  if (record) record->info.externalized_bytes = externalized;

  // An answer over the budget, or one that moved too much to storage, is
  // replaced whole; the hook then reports the replacing error.
  std::optional<RpcError> replaced = response_too_large_error(budget.response, body->size(), method);
  // The response budget is checked first, so its error is the one reported when both limits are
  // broken.
  if (!replaced) replaced = externalised_total_check(state, externalized, method);
  HttpResponse response;
  if (replaced) {
    // The replacing error also overwrites an earlier handler error, which then appears neither in
    // the answer nor in the record.
    response = cap_error_response(schema, *replaced, server.server_id(), request.request_id);
    call_error = std::move(replaced);
  } else {
    response = arrow_response(200, std::move(*body));
    // The status stays 200 for a handler's error; the stamp on the response marks it as failed.
    if (call_error) stamp_rpc_error(response);
  }
  // Done for results, errors and replaced answers alike, and before the record is finished, so
  // that the record is given the final response.
  if (call.sticky) sticky::stamp_session_headers(response.headers, state, *call.sticky);
  finish_stream_record(std::move(record), call_error ? &*call_error : nullptr, response);
  return response;
}

// Each handler holds its own share of the state, so the routes keep it alive. The one-segment
// route passes no protocol and leaves the choice to the metadata; the two-segment route passes the
// one in the path.
void mount_unary_routes(Router& router, const std::shared_ptr<const HttpState>& state) {
  router.add(
      "POST", prefixed(*state, "/{method}"),
      [state](HttpRequest& request) {
        return unary_call(*state, request, request.params["method"], std::nullopt);
      },
      authenticate_method_head(state));
  router.add(
      "POST", prefixed(*state, "/{protocol}/{method}"),
      [state](HttpRequest& request) {
        return unary_call(*state, request, request.params["method"], request.params["protocol"]);
      },
      authenticate_method_head(state));
}

}  // namespace tazu_rpc::http
