/*
 * Assembles the router from one shared HttpState and answers CORS preflights. build_router starts
 * from the layered router, which already holds the OPTIONS routes, and each feature then mounts
 * its own routes on it. Router::match takes the first allowing route of a pattern, so the mounting
 * order decides wherever two routes share both pattern and method.
 */
#include "tazu_rpc/http/routes.h"

#include "tazu_rpc/http/answers.h"
#include "tazu_rpc/http/outer_layer.h"
#include "tazu_rpc/http/pages.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/sticky_step.h"
#include "tazu_rpc/http/stream_call.h"
#include "tazu_rpc/http/unary_call.h"
#include "tazu_rpc/http/upload_url_route.h"

namespace tazu_rpc::http {

HttpResponse preflight(const HttpState& state, const HeaderMap& request_headers) {
  // Only the header's validity counts here; the parsed value is not used. A malformed one gets 400
  // in place of the 204.
  if (auto header = parse_accepted_max_response_bytes(request_headers); !header) {
    return arrow_error(state, 400, header.error(), "");
  }
  HttpResponse response = HttpResponse::Empty(204);
  attach_cors_headers(state, response.headers,
                      request_headers.first("access-control-request-headers"), true);
  return response;
}

std::string prefixed(const HttpState& state, std::string_view path) {
  return state.url_prefix + std::string(path);
}

std::shared_ptr<Router> build_router(std::shared_ptr<const HttpState> state) {
  std::shared_ptr<Router> router = build_layered_router(state);
  mount_unary_routes(*router, state);
  mount_stream_routes(*router, state);
  sticky::mount_session_route(*router, state);
  mount_upload_url_route(*router, state);
  mount_page_routes(*router, state);
  return router;
}

std::shared_ptr<Router> build_layered_router(std::shared_ptr<const HttpState> state) {
  auto router = std::make_shared<Router>(state);
  // The handler holds its own reference to the state, so the state lives as long as any route that
  // uses it.
  auto options = [state](HttpRequest& request) { return preflight(*state, request.headers); };
  for (const char* path : {"/{method}", "/{method}/init", "/{method}/exchange", "/{protocol}/{method}",
                           "/{protocol}/{method}/init", "/{protocol}/{method}/exchange"}) {
    router->add("OPTIONS", prefixed(*state, path), options);
  }
  // Unlike the paths above, this one does not take the URL prefix.
  if (state->serve_health) router->add("OPTIONS", "/health", options);
  return router;
}

}  // namespace tazu_rpc::http
