// Sticky sessions on the HTTP routes: the step that gives a call its sink,
// the answer's session headers, and DELETE "/__session__".
//
// Request headers:
//   tazu-session         the token of the session the client continues
//   tazu-session-accept  "true" (any case, blanks around it) when the client
//                        accepts new sessions
// Answer headers (only on requests that have a sink):
//   tazu-session         the token of a session opened by the call
//   tazu-session-close   "true" when the call closed its session
//   tazu-echo-<name>     each configured echo pair
// A request header with bytes outside visible ASCII and tab counts as
// absent.
#pragma once

#include <memory>
#include <variant>

#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/sticky/sink.h"

namespace tazu_rpc::http {
struct HttpState;
}  // namespace tazu_rpc::http

namespace tazu_rpc::sticky {

inline constexpr std::string_view kSessionHeader = "tazu-session";
inline constexpr std::string_view kSessionAcceptHeader = "tazu-session-accept";
inline constexpr std::string_view kSessionCloseHeader = "tazu-session-close";
inline constexpr std::string_view kSessionRoute = "/__session__";

// The sink of a request (null without sticky sessions), or the answer that
// refuses it: a "SessionLostError" in an Arrow error stream of the empty
// schema, status 200 with "x-tazu-rpc-error". The call does not run then.
using StickyStep = std::variant<std::shared_ptr<StickySinkImpl>, http::HttpResponse>;
StickyStep sticky_for_request(const http::HttpState& state, const auth::AuthContext& caller,
                              const http::HeaderMap& request_headers);

// Writes the session headers of `sink` into an answer, replacing values of
// the same names.
void stamp_session_headers(http::HeaderMap& response_headers, const http::HttpState& state,
                           const StickySinkImpl& sink);

// DELETE "/__session__": the caller is authenticated as for a call of the
// method "__session__"; 204 with "tazu-session-close: true" when the
// request's token named a live session of the caller, else 200. Neither has
// a body.
http::HttpResponse delete_session(const http::HttpState& state, const http::HttpRequest& request);

// Mounts DELETE and OPTIONS of "/__session__" under the state's prefix when
// sticky sessions are on.
void mount_session_route(http::Router& router, const std::shared_ptr<const http::HttpState>& state);

}  // namespace tazu_rpc::sticky
