// Unary calls over HTTP: POST "/{method}" and "/{protocol}/{method}".
//
// The body is an Arrow IPC stream whose first batch is the one-row request
// (its custom metadata the request envelope). The route authenticates the
// caller, checks the client's response-size header and the content type,
// removes a content coding within the request limit, decodes and checks the
// request, runs the method's handler and answers one Arrow IPC stream: the
// result schema, one batch per log message, then the result, its pointer
// batch when it moved to external storage, or the error batch.
//
// Refusals of the transport (bad header, coding, stream, method or
// parameters) are Arrow error answers with the status that names them; a
// call that ran and failed is answered 200 with "x-tazu-rpc-error: true".
// A dispatch hook sees one start and one end for every call that passed the
// checks, the end reporting the error the client gets (including an answer
// replaced for being over its budget).
//
// The request readers here are shared with the streamed routes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/server/request.h"
#include "tazu_rpc/wire/reader.h"

namespace tazu_rpc::token_identity {
class IdentityBinding;
}  // namespace tazu_rpc::token_identity
namespace tazu_rpc::server {
struct MethodInfo;
}  // namespace tazu_rpc::server
namespace tazu_rpc::sticky {
class StickySinkImpl;
}  // namespace tazu_rpc::sticky

namespace tazu_rpc::http {

struct HttpState;

// The request of a body: the first batch of the stream and its metadata
// (every further message read and checked, then ignored). An empty stream
// is "ProtocolError" "empty IPC stream".
Result<server::Request> parse_request_from_body(std::span<const uint8_t> body);
// The same reading, answering the first batch; an empty stream is
// "RuntimeError" "no batch in exchange request".
Result<wire::BatchWithMetadata> read_input_batch(std::span<const uint8_t> body);
// The schema of the body's stream.
Result<arrow::SchemaPtr> read_schema_bytes(std::span<const uint8_t> body);

// "a=1; b=\"2\"" to {a: 1, b: 2}: pieces without '=' are skipped, names and
// values trimmed, one pair of surrounding double quotes removed, a later
// cookie replacing an earlier one of the same name.
std::map<std::string, std::string> parse_cookies(std::optional<std::string_view> header);

// Gives the request the route's protocol when it names none; a different
// one is "ProtocolError" "Protocol mismatch: ...".
Result<void> adopt_path_protocol(server::Request& request,
                                 const std::optional<std::string>& route_protocol);

// The handler's batch, or a zero-row batch of `schema` when it answered none.
Result<arrow::RecordBatchPtr> result_or_empty_batch(arrow::RecordBatchPtr result,
                                                    const arrow::SchemaPtr& schema);

// What the first steps of every call route yield: the caller, the budget
// pair, the cookies and the body without its content coding.
struct PreparedCall {
  AuthenticatedCaller caller;
  ResponseBudget budget;
  std::map<std::string, std::string> cookies;
  std::vector<uint8_t> body;
  // The call's sticky session sink; null without sticky sessions.
  std::shared_ptr<sticky::StickySinkImpl> sticky;
};

// The first steps of every call route, in order: authentication, the
// client's response-size header (400), the content type (415 "need arrow
// content type"), the sticky session (unless `with_sticky_step` is off),
// the cookies and the content coding within the request limit. A refusal
// is answered as the step made it.
std::variant<PreparedCall, HttpResponse> prepare_call(const HttpState& state, const HttpRequest& request,
                                                      std::string_view method,
                                                      bool with_sticky_step = true);

// The decompressed-size limit of a request body: the transport's body
// limit, lowered to the configured request limit.
uint64_t request_body_limit(const HttpState& state);

// "ProtocolError" "Method mismatch: route names '{}', request metadata names '{}'".
RpcError method_mismatch(std::string_view route_method, std::string_view request_method);

// The unary method `method` of the identity binding, or null.
const server::MethodInfo* identity_method_lookup(const token_identity::IdentityBinding& binding,
                                                 std::string_view method);

// The route's answer for one request. `protocol` is the route's protocol
// segment, when the route has one.
HttpResponse unary_call(const HttpState& state, HttpRequest& request, std::string_view method,
                        const std::optional<std::string>& protocol);

// Mounts the unary call routes of `state` (under its url_prefix) on `router`.
void mount_unary_routes(Router& router, const std::shared_ptr<const HttpState>& state);

}  // namespace tazu_rpc::http
