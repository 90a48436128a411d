// build_router and the CORS preflight answer of the transport's call routes.
#pragma once

#include <memory>

#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

// The OPTIONS answer: 400 with an Arrow error body for an invalid
// "TAZU-Accept-Max-Response-Bytes", else 204 with the CORS headers (the
// request's Access-Control-Request-Headers echoed, Max-Age included).
HttpResponse preflight(const HttpState& state, const HeaderMap& request_headers);

// The router of `state`: the unary and stream call routes ("/{method}",
// "/{method}/init", "/{method}/exchange" and the same under "/{protocol}",
// all under url_prefix) with their preflight, the upload-URL route when
// there is a provider, and the pages (pages.h), in the transport's layers.
std::shared_ptr<Router> build_router(std::shared_ptr<const HttpState> state);

// The same layers and preflight answers (on the call routes and, with
// serve_health, on "/health" at the root) without any call handler, for
// servers that mount handlers of their own.
std::shared_ptr<Router> build_layered_router(std::shared_ptr<const HttpState> state);

// "/{method}" and the other patterns under the state's prefix.
std::string prefixed(const HttpState& state, std::string_view path);

}  // namespace tazu_rpc::http
