// Router: the route table of the HTTP server and the request record that
// route handlers receive.
//
// A route is a set of methods and a path pattern whose segments are static
// texts or parameters ("{method}"). Static segments take precedence over
// parameters, so "/describe" is never taken for a method name. GET routes
// also answer HEAD. An unknown path is answered 404, a known path with
// another method 405, both with an empty body.
//
// A route for GET, HEAD or OPTIONS alone takes no body: a request to it
// that carries one, like one with a body that no route answers, is
// answered at once, its body unread, and its connection closes. Such
// requests are never authenticated, so their whole time is bounded as
// their head's is, not by a body the peer may drip for as long as the
// request timeout.
//
// A router made for an HttpState wraps the routes added with add() in the
// transport's layers (panic 500, request timeout 408, body limit 413 and the
// outer request layer, see outer_layer.h); routes added with add_root() are
// served as they are. The server runs every handler in a blocking
// section of the runtime, one per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/server/call_cancellation.h"

namespace tazu_rpc::http {

struct HttpState;
struct AuthenticatedCaller;

struct HttpRequest {
  // "GET", "POST", ... as sent.
  std::string method;
  // The request target as sent (an absolute-form one as its path and
  // query), and its path ("/" when empty), not decoded.
  std::string target;
  std::string path;
  // 10 or 11.
  unsigned version = 11;
  HeaderMap headers;
  std::vector<uint8_t> body;
  // The client's address ("1.2.3.4:5", "[::1]:5") when the server has one.
  std::optional<std::string> peer_addr;
  // Percent-decoded path parameters of the matched route.
  std::map<std::string, std::string> params;
  // The caller as the route's head step accepted it, for the method name
  // `authenticated_as`, so that the route does not authenticate again.
  std::shared_ptr<const AuthenticatedCaller> authenticated;
  std::string authenticated_as;
  // Tripped by the server when the client is gone while the route runs;
  // the calls it makes carry it in their contexts.
  std::shared_ptr<server::CallCancellation> cancellation;
  // The room the body holds in its caller's request memory (ServeOptions'
  // ledger): it goes with the request.
  std::shared_ptr<const void> body_room = nullptr;
};

using RouteHandler = std::function<HttpResponse(HttpRequest& request)>;
// The part of a route that needs only the head (authentication), run by the
// server once the head is parsed and before the first byte of the body is
// read. An answer refuses the request there: the body is never read and
// the connection closes after the answer, which passes the layers as the
// handler's would. It may block, as a handler may.
using HeadStep = std::function<std::optional<HttpResponse>(HttpRequest& request)>;

class Router {
 public:
  // Routes without layers.
  Router() = default;
  // Routes added with add() pass the layers configured by `state`.
  explicit Router(std::shared_ptr<const HttpState> state) : state_(std::move(state)) {}

  // `methods` is a list such as "POST, OPTIONS"; `pattern` a path such as
  // "/{protocol}/{method}/init".
  Router& add(std::string_view methods, std::string_view pattern, RouteHandler handler);
  // The same, with a step that runs on the head alone before the body is read.
  Router& add(std::string_view methods, std::string_view pattern, RouteHandler handler,
              HeadStep head_step);
  // The same, outside the layers.
  Router& add_root(std::string_view methods, std::string_view pattern, RouteHandler handler);

  struct Route {
    std::vector<std::string> methods;
    std::vector<std::string> segments;
    RouteHandler handler;
    bool layered = false;
    HeadStep head_step;
    bool takes_body = true;
  };

  struct Match {
    // Null when no route answers: `status` is then 404 or 405.
    const Route* route = nullptr;
    uint16_t status = 404;
    std::map<std::string, std::string> params;
    // A parameter was not valid percent-encoded UTF-8 (answered 400).
    bool bad_parameter = false;
    // Whether the request passes the layers (matched layered routes, and the
    // 404/405 answers of a router with layers).
    bool layered = false;
    // Whether its body is read: only for a route that takes one.
    bool takes_body = false;
  };
  Match match(std::string_view method, std::string_view path) const;

  // The layers' state; null for a router without layers.
  const std::shared_ptr<const HttpState>& state() const { return state_; }

 private:
  std::shared_ptr<const HttpState> state_;
  std::vector<Route> routes_;
};

// Percent-decodes one path segment; nothing when an escape is malformed or
// the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace tazu_rpc::http
