/*
 * Works out how large a response may be and builds the Arrow answers, including those that report
 * errors. The client's size header is parsed strictly and combined with the server's limits into a
 * budget, against which a finished body is then checked. A body over budget is replaced by an
 * error stream, sent with status 200 and a marker header. Errors with another status go through
 * arrow_error, which uses an empty schema.
 */
#include "tazu_rpc/http/answers.h"

#include <charconv>

#include <fmt/format.h>

#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/unary_dispatch.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::http {
namespace {

RpcError HeaderError(std::string_view message) { return RpcError("ValueError", message); }

// An absent value means no limit, so it never wins over a present one; two absent values stay
// absent.
std::optional<uint64_t> SmallerPresent(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

Result<std::optional<uint64_t>> parse_accepted_max_response_bytes(const HeaderMap& request_headers) {
  const size_t count = request_headers.count(kAcceptMaxResponseBytesHeader);
  // A missing header is no error: it yields an empty optional, meaning the client sets no limit.
  if (count == 0) return std::optional<uint64_t>();
  if (count > 1) {
    return errors::Fail(HeaderError("TAZU-Accept-Max-Response-Bytes must occur exactly once"));
  }
  const std::string_view value = *request_headers.first(kAcceptMaxResponseBytesHeader);
  constexpr std::string_view kPattern = "TAZU-Accept-Max-Response-Bytes must match [1-9][0-9]*";
  // Must come before the front() call below, which is undefined on an empty view.
  if (value.empty()) return errors::Fail(HeaderError(kPattern));
  if (!is_visible_header_value(value)) {
    return errors::Fail(HeaderError("TAZU-Accept-Max-Response-Bytes must be ASCII decimal"));
  }
  // Refuses a lone "0" as well as leading zeros, so "007" fails although it would parse as 7.
  if (value.front() == '0') return errors::Fail(HeaderError(kPattern));
  for (char c : value) {
    if (c < '0' || c > '9') return errors::Fail(HeaderError(kPattern));
  }
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Only digits are left at this point, so what can still fail is overflow: 18446744073709551616
  // is one more than uint64_t holds.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return errors::Fail(HeaderError("TAZU-Accept-Max-Response-Bytes is outside the supported range"));
  }
  if (number < kMinAcceptedResponseBytes || number > kMaxAcceptedResponseBytes) {
    return errors::Fail(RpcError::WithMessage(
        "ValueError", fmt::format("TAZU-Accept-Max-Response-Bytes must be between {} and {}",
                                  kMinAcceptedResponseBytes, kMaxAcceptedResponseBytes)));
  }
  return std::optional<uint64_t>(number);
}

// The smallest present limit wins. With server limits 1000 and 800 and a client value of 500,
// response is 500; a client_response_ceiling of 2000 then gives a ceiling of 500 as well. Without
// a configured ceiling that field is not set here, even if response has a value. A malformed
// client header fails the whole call.
Result<ResponseBudget> effective_response_budget(const HttpState& state,
                                                 const HeaderMap& request_headers) {
  TAZU_ASSIGN_OR_RETURN(std::optional<uint64_t> client,
                        parse_accepted_max_response_bytes(request_headers));
  ResponseBudget budget;
  budget.response = SmallerPresent(
      SmallerPresent(state.max_response_bytes, state.secondary_max_response_bytes), client);
  if (state.client_response_ceiling) {
    budget.ceiling = SmallerPresent(budget.response, state.client_response_ceiling);
  }
  return budget;
}

std::optional<RpcError> response_too_large_error(std::optional<uint64_t> budget,
                                                 uint64_t body_length, std::string_view method) {
  // A body exactly as long as the budget passes, and no budget means no limit.
  if (!budget || body_length <= *budget) return std::nullopt;
  return RpcError::WithMessage(
      "ResponseTooLargeError",
      fmt::format("max_response_bytes ({} > {}) for method {}", body_length, *budget, method));
}

RpcError external_cap_error(uint64_t payload_bytes, uint64_t limit, std::string_view method) {
  return RpcError::WithMessage(
      "RuntimeError",
      fmt::format("Externalised payload exceeds max_externalized_response_bytes ({} > {}) for method {}",
                  payload_bytes, limit, method));
}

std::optional<RpcError> externalised_total_check(const HttpState& state, uint64_t total,
                                                 std::string_view method) {
  // The total may equal the limit; only a larger one gives an error, and an unset limit disables
  // the check.
  if (!state.max_externalized_response_bytes || total <= *state.max_externalized_response_bytes) {
    return std::nullopt;
  }
  return external_cap_error(total, *state.max_externalized_response_bytes, method);
}

// Takes the finished body, so the check limits what is sent and not the memory used to build it.
// The replacement error stream keeps the method's schema and is not itself measured against the
// budget.
HttpResponse enforce_response_body_cap(std::optional<uint64_t> budget, const arrow::SchemaPtr& schema,
                                       std::vector<uint8_t> body, std::string_view method,
                                       std::string_view server_id, std::string_view request_id) {
  if (auto error = response_too_large_error(budget, body.size(), method)) {
    return cap_error_response(schema, *error, server_id, request_id);
  }
  return arrow_response(200, std::move(body));
}

std::vector<uint8_t> error_stream_bytes(const arrow::SchemaPtr& schema, const RpcError& error,
                                        std::string_view server_id, std::string_view request_id) {
  wire::VectorSink sink;
  // Writing a zero-row batch into memory fails only for a schema the writer
  // cannot encode; the answer then has no body rather than half a stream.
  if (!server::write_error_stream(sink, schema, error, server_id, request_id)) return {};
  return sink.Take();
}

HttpResponse arrow_response(uint16_t status, std::vector<uint8_t> body) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", kArrowStreamContentType);
  response.body = std::move(body);
  return response;
}

HttpResponse arrow_error(const HttpState& state, uint16_t status, const RpcError& error,
                         std::string_view request_id) {
  return arrow_response(status, error_stream_bytes(stream::empty_schema(), error,
                                                   state.server->server_id(), request_id));
}

// Status 200 alone would look like success, so the marker header is what tells a client, before it
// reads the body, that the stream holds an error.
HttpResponse cap_error_response(const arrow::SchemaPtr& schema, const RpcError& error,
                                std::string_view server_id, std::string_view request_id) {
  HttpResponse response = arrow_response(200, error_stream_bytes(schema, error, server_id, request_id));
  stamp_rpc_error(response);
  return response;
}

void stamp_rpc_error(HttpResponse& response) { response.headers.set(kRpcErrorHeader, "true"); }

HttpResponse request_decode_error(const HttpState& state, const RpcError& error) {
  // The status depends on the wording of the error: a message containing "exceeds max size" gives
  // 413, all others 400. Changing that text where the error is made changes the status sent here.
  const uint16_t status = error.message.find("exceeds max size") != std::string::npos ? 413 : 400;
  return arrow_error(state, status, error, "");
}

}  // namespace tazu_rpc::http
