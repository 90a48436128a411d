// Response budgets and the transport's Arrow error answers.
//
// A client may announce the largest answer it accepts in
// "TAZU-Accept-Max-Response-Bytes"; the server may have response limits of
// its own. effective_response_budget turns both into the pair of budgets of
// one request. An answer that outgrows its budget is never sent in part: it
// is replaced whole by a "ResponseTooLargeError" answer.
//
// Every refusal of the transport is an Arrow IPC stream of one zero-row
// error batch (the error envelope in its metadata), sent with the HTTP
// status that names the refusal. A call that ran and failed is answered 200
// with "x-tazu-rpc-error: true".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "arrow/schema.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"

namespace tazu_rpc::http {

struct HttpState;

inline constexpr std::string_view kAcceptMaxResponseBytesHeader = "tazu-accept-max-response-bytes";
inline constexpr std::string_view kRpcErrorHeader = "x-tazu-rpc-error";
inline constexpr uint64_t kMinAcceptedResponseBytes = 65'536;
inline constexpr uint64_t kMaxAcceptedResponseBytes = 9'007'199'254'740'991;

// The client's header: nothing when absent, else its value, or a
// "ValueError" naming what is wrong with it.
Result<std::optional<uint64_t>> parse_accepted_max_response_bytes(const HeaderMap& request_headers);

struct ResponseBudget {
  // The smallest present of the server's two limits and the client's value.
  std::optional<uint64_t> response;
  // Only with client_response_ceiling: the smaller of it and `response`.
  std::optional<uint64_t> ceiling;
  bool operator==(const ResponseBudget&) const = default;
};

Result<ResponseBudget> effective_response_budget(const HttpState& state, const HeaderMap& request_headers);

// "ResponseTooLargeError" when `budget` is present and `body_length` over it.
std::optional<RpcError> response_too_large_error(std::optional<uint64_t> budget,
                                                 uint64_t body_length, std::string_view method);
// "RuntimeError" when max_externalized_response_bytes is set and `total`
// exceeds it.
std::optional<RpcError> externalised_total_check(const HttpState& state, uint64_t total,
                                                 std::string_view method);
RpcError external_cap_error(uint64_t payload_bytes, uint64_t limit, std::string_view method);

// The answer `body` under `budget`: arrow_response(200, body), or the
// "ResponseTooLargeError" answer of cap_error_response when it is longer.
HttpResponse enforce_response_body_cap(std::optional<uint64_t> budget, const arrow::SchemaPtr& schema,
                                       std::vector<uint8_t> body, std::string_view method,
                                       std::string_view server_id, std::string_view request_id);

// One IPC stream: `schema`, one zero-row batch of it with the error envelope
// for the two ids (each only when not empty), the end marker.
std::vector<uint8_t> error_stream_bytes(const arrow::SchemaPtr& schema, const RpcError& error,
                                        std::string_view server_id, std::string_view request_id);

// `status` with the Arrow stream content type.
HttpResponse arrow_response(uint16_t status, std::vector<uint8_t> body);
// An error answer with the empty schema and the state's server id; no
// "x-tazu-rpc-error".
HttpResponse arrow_error(const HttpState& state, uint16_t status, const RpcError& error,
                         std::string_view request_id);
// The error answer of a call that ran: status 200 and "x-tazu-rpc-error".
HttpResponse cap_error_response(const arrow::SchemaPtr& schema, const RpcError& error,
                                std::string_view server_id, std::string_view request_id);
// Sets "x-tazu-rpc-error: true", replacing any earlier value.
void stamp_rpc_error(HttpResponse& response);
// arrow_error with 413 when the message contains "exceeds max size", else
// 400, and an empty request id.
HttpResponse request_decode_error(const HttpState& state, const RpcError& error);

}  // namespace tazu_rpc::http
