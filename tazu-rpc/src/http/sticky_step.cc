/*
 * Ties sticky sessions to HTTP requests and responses. Before a call, the request's session
 * headers are resolved into a sink, into null when sessions are off, or into a finished error
 * response. After the call, the sink decides which session headers the response carries. A DELETE
 * route ends a session for an authenticated caller, and it is mounted only when the state has
 * sticky support.
 */
#include "tazu_rpc/http/sticky_step.h"

#include "tazu_rpc/auth/white_space.h"
#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/authenticate.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/stream/empty_schema.h"

namespace tazu_rpc::sticky {
namespace {

bool AcceptsNewSessions(const http::HeaderMap& headers) {
  std::optional<std::string_view> value = http::first_visible(headers, kSessionAcceptHeader);
  // A missing header counts as no, and so does any value other than "true"; letter case and
  // surrounding white space do not matter.
  return value && http::ascii_iequals(auth::TrimWhiteSpace(*value), "true");
}

}  // namespace

StickyStep sticky_for_request(const http::HttpState& state, const auth::AuthContext& caller,
                              const http::HeaderMap& request_headers) {
  // Null is a success: the call goes on without a session, unlike the error response below.
  if (!state.sticky) return std::shared_ptr<StickySinkImpl>();
  Result<std::shared_ptr<StickySinkImpl>> sink =
      resolve_session(state.sticky, caller, AcceptsNewSessions(request_headers),
                      http::first_visible(request_headers, kSessionHeader));
  if (!sink) {
    return http::cap_error_response(stream::empty_schema(), sink.error(), state.server->server_id(), "");
  }
  return std::move(*sink);
}

void stamp_session_headers(http::HeaderMap& response_headers, const http::HttpState& state,
                           const StickySinkImpl& sink) {
  // A token that cannot stand in a header is left out, and the response goes on without it.
  if (std::optional<std::string> token = sink.pending_token();
      token && http::is_visible_header_value(*token)) {
    response_headers.set(kSessionHeader, *token);
  }
  if (state.sticky) {
    for (const auto& [name, value] : state.sticky->echo_fields()) response_headers.set(name, value);
  }
  if (sink.closed()) response_headers.set(kSessionCloseHeader, "true");
}

http::HttpResponse delete_session(const http::HttpState& state, const http::HttpRequest& request) {
  http::AuthenticationOutcome authenticated = http::authenticated_caller(state, request, "__session__");
  if (auto* refused = std::get_if<http::HttpResponse>(&authenticated)) return std::move(*refused);
  // Authentication comes first, so a refused caller gets the refusal even when sessions are off. A
  // plain 200 means nothing was closed; 204 with the close header means handle_delete answered
  // true.
  if (!state.sticky) return http::HttpResponse::Empty(200);
  const auth::AuthContext& caller = std::get<http::AuthenticatedCaller>(authenticated).context;
  if (!handle_delete(*state.sticky, caller, http::first_visible(request.headers, kSessionHeader))) {
    return http::HttpResponse::Empty(200);
  }
  http::HttpResponse response = http::HttpResponse::Empty(204);
  response.headers.set(kSessionCloseHeader, "true");
  return response;
}

void mount_session_route(http::Router& router, const std::shared_ptr<const http::HttpState>& state) {
  if (!state->sticky) return;
  router.add(
      "DELETE", http::prefixed(*state, kSessionRoute),
      [state](http::HttpRequest& request) { return delete_session(*state, request); },
      http::authenticate_head_as(state, "__session__"));
  router.add("OPTIONS", http::prefixed(*state, kSessionRoute),
             [state](http::HttpRequest& request) { return http::preflight(*state, request.headers); });
}

}  // namespace tazu_rpc::sticky
