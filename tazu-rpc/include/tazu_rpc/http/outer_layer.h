// The outer request layer: the middleware around every route of the
// transport, inside the body limit and outside the route handlers.
//
// On the way in it reports the HTTP transport to the server core, fixes the
// request id (the client's x-request-id when it is usable, else a generated
// one, put back into the request), picks the response coding, derives the
// response cap and enforces the advertised request limit with 413. On the
// way out it caps the response body, adds the CORS and capability headers
// and the request id, compresses, and emits the call's deferred access
// records with the number of body bytes sent.
//
// The server runs it in two halves: outer_layer_head on the I/O side once
// the head is parsed (its 413 for a declared length needs no body), and
// outer_layer_finish with the route in a blocking section once the body
// was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/http/encoding.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

// What the layer keeps of one request between its two halves.
struct OuterLayerRequest {
  std::optional<std::string> requested_headers;
  std::string request_id;
  std::optional<PickedEncoding> picked;
  std::optional<uint64_t> response_cap;
  // The effective request limit, or none when the size check is skipped.
  std::optional<uint64_t> request_limit;
  std::string method;
  std::string path;
};

// How reading the body ended.
enum class BodyOutcome : uint8_t {
  kComplete,
  // More bytes than the server was willing to read.
  kTooLong,
  // The body could not be read (a broken connection, a body cut short);
  // malformed chunking is answered 400 by the server itself.
  kFailed,
};

// Steps before the route, up to the declared-length check. Updates the
// request's x-request-id. Answers the 413 for a declared Content-Length over
// the limit (the body is then not read).
std::optional<HttpResponse> outer_layer_head(const HttpState& state, HttpRequest& request,
                                             OuterLayerRequest& kept);

// The most body bytes worth reading for the layer: the limit plus one, or
// nothing when there is no limit.
std::optional<uint64_t> outer_layer_body_allowance(const OuterLayerRequest& kept);

// The read-body check, the route, and the response side.
HttpResponse outer_layer_finish(const HttpState& state, const OuterLayerRequest& kept,
                                HttpRequest& request, BodyOutcome body, const RouteHandler& route);

// Copies the capability headers into `headers`; on OPTIONS with
// advertise_cache_control also Cache-Control "public, max-age=300".
void attach_capability_headers(const HttpState& state, HeaderMap& headers, std::string_view method);
// The CORS headers when an origin is configured; `requested_headers` is
// echoed as Access-Control-Allow-Headers when echoable_requested_headers
// holds, else the fixed list of the headers the server reads is sent.
void attach_cors_headers(const HttpState& state, HeaderMap& headers,
                         std::optional<std::string_view> requested_headers, bool include_max_age);

// The longest Access-Control-Request-Headers value that is echoed. A browser
// asks for a few header names; a longer value is a peer's, and echoed whole
// it would make an answer of any size, past what a header field may hold.
inline constexpr size_t kMaxEchoedRequestHeadersBytes = 4096;
// Whether a requested-headers value is echoed: given, no longer than the
// bound above, and visible ASCII (tab allowed) as a header value must be.
bool echoable_requested_headers(std::optional<std::string_view> requested_headers);

// The unsigned decimal value of a Content-Length text (an optional leading
// "+", nothing else), or nothing.
std::optional<uint64_t> parse_declared_length(std::string_view text);

}  // namespace tazu_rpc::http
