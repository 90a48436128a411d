#include "tazu_rpc/http/outer_layer.h"

#include <charconv>

#include <fmt/format.h>

#include "tazu_rpc/http/access_record.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/server/transport.h"

namespace tazu_rpc::http {
namespace {

constexpr std::string_view kAllowHeaders =
    "Content-Type, Authorization, Cookie, Accept-Encoding, X-TAZU-Accept-Encoding, TAZU-Session, "
    "TAZU-Session-Accept, TAZU-Proxy-Proof, TAZU-Accept-Max-Response-Bytes";

HttpResponse SizeRefusal(const HttpState& state, const OuterLayerRequest& kept, std::string text) {
  HttpResponse response = HttpResponse::Text(413, text);
  attach_capability_headers(state, response.headers, kept.method);
  attach_cors_headers(state, response.headers, kept.requested_headers, false);
  return response;
}

}  // namespace

std::optional<uint64_t> parse_declared_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void attach_capability_headers(const HttpState& state, HeaderMap& headers, std::string_view method) {
  for (const HeaderField& field : state.capability_headers) headers.set(field.name, field.value);
  if (state.advertise_cache_control && method == "OPTIONS") {
    headers.set("cache-control", "public, max-age=300");
  }
}

bool echoable_requested_headers(std::optional<std::string_view> requested_headers) {
  return requested_headers && requested_headers->size() <= kMaxEchoedRequestHeadersBytes &&
         is_visible_header_value(*requested_headers);
}

void attach_cors_headers(const HttpState& state, HeaderMap& headers,
                         std::optional<std::string_view> requested_headers, bool include_max_age) {
  if (!state.cors_origin_value) return;
  headers.set("access-control-allow-origin", *state.cors_origin_value);
  if (state.authenticate) headers.set("access-control-allow-credentials", "true");
  headers.set("access-control-allow-methods", "POST, GET, OPTIONS");
  headers.set("access-control-allow-headers",
              echoable_requested_headers(requested_headers) ? *requested_headers : kAllowHeaders);
  headers.set("access-control-expose-headers", state.expose_headers_value);
  headers.set("cross-origin-resource-policy", "cross-origin");
  if (include_max_age) headers.set("access-control-max-age", std::to_string(state.cors_max_age));
}

std::optional<HttpResponse> outer_layer_head(const HttpState& state, HttpRequest& request,
                                             OuterLayerRequest& kept) {
  // Tell the server that HTTP is carrying calls.
  state.server->notify_transport(server::TransportKind::kHttp, false);
  // Keep the preflight's requested headers for the CORS answer.
  if (auto requested = request.headers.first("access-control-request-headers");
      echoable_requested_headers(requested)) {
    kept.requested_headers = std::string(*requested);
  }
  // Take the client's request id when it is usable, else make one.
  auto id = request.headers.first("x-request-id");
  if (id && !id->empty() && id->size() <= 128 && is_visible_header_value(*id)) {
    kept.request_id = std::string(*id);
  } else {
    kept.request_id = new_session_id();
  }
  request.headers.set("x-request-id", kept.request_id);
  // Pick the answer's encoding and the response cap the client asked for.
  kept.picked = pick_response_encoding(request.headers, state.response_compression);
  if (auto budget = effective_response_budget(state, request.headers); budget && budget->response) {
    kept.response_cap = std::max(*budget->response, kMinAcceptedResponseBytes);
  }
  // Remember what the answer headers depend on.
  kept.method = request.method;
  kept.path = request.path.empty() ? "/" : request.path;
  // The request size check. Only /health itself is exempt.
  kept.request_limit = kept.path == "/health" ? std::nullopt : state.effective_request_limit();
  if (!kept.request_limit) return std::nullopt;
  // A declared length over the limit is refused before any body is read.
  if (auto declared = request.headers.first("content-length")) {
    auto length = parse_declared_length(*declared);
    if (length && *length > *kept.request_limit) {
      return SizeRefusal(state, kept,
                         fmt::format("Request body of {} bytes exceeds advertised max_request_bytes={}",
                                     *length, *kept.request_limit));
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> outer_layer_body_allowance(const OuterLayerRequest& kept) {
  if (!kept.request_limit || *kept.request_limit == UINT64_MAX) return std::nullopt;
  return *kept.request_limit + 1;
}

HttpResponse outer_layer_finish(const HttpState& state, const OuterLayerRequest& kept,
                                HttpRequest& request, BodyOutcome body, const RouteHandler& route) {
  // A body that was cut off, or read past the limit, is refused.
  if (kept.request_limit) {
    const uint64_t limit = *kept.request_limit;
    if (body != BodyOutcome::kComplete) {
      return SizeRefusal(
          state, kept, fmt::format("Request body exceeds advertised max_request_bytes={}", limit));
    }
    if (request.body.size() > limit) {
      return SizeRefusal(state, kept,
                         fmt::format("Request body of {} bytes exceeds advertised max_request_bytes={}",
                                     request.body.size(), limit));
    }
  }
  // Run the route, or answer the transport's own body failure.
  HttpResponse response = body == BodyOutcome::kComplete ? route(request)
                          : body == BodyOutcome::kTooLong
                              ? HttpResponse::Text(413, "length limit exceeded")
                              : HttpResponse::Text(400, "failed to read the request body");
  // An answer over the client's cap is replaced.
  if (kept.response_cap && response.body.size() > *kept.response_cap) {
    HttpResponse refused = HttpResponse::Text(500, "response body exceeded the configured size limit");
    attach_capability_headers(state, refused.headers, kept.method);
    attach_cors_headers(state, refused.headers, kept.requested_headers, false);
    return refused;  // the route's sink is dropped unemitted
  }
  // CORS and capability headers, and the request id.
  attach_cors_headers(state, response.headers, kept.requested_headers, false);
  attach_capability_headers(state, response.headers, kept.method);
  response.headers.set("x-request-id", kept.request_id);
  // Compress the body, then emit the access records with its final size.
  apply_response_encoding(response, kept.picked, state.response_compression);
  emit_deferred_access_records(response, response.body.size());
  return response;
}

}  // namespace tazu_rpc::http
