/*
 * Builds the bodies of the informational GET pages and registers their routes on a Router. Each
 * handler reads the shared HttpState when a request comes, so the JSON and the method table are
 * rendered anew every time, while the landing page and the client module come from ready-made
 * assets. The landing route answers with either HTML or the status JSON, depending on the query
 * and then the Accept header.
 */
#include "tazu_rpc/http/pages.h"

#include <map>

#include "tazu_rpc/canonical_json.h"
#include "tazu_rpc/http/routes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {
namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
constexpr std::string_view kJavaScriptContentType = "text/javascript; charset=utf-8";

HttpResponse Answer(std::string_view content_type, std::string_view body) {
  HttpResponse response;
  response.headers.set("content-type", content_type);
  response.body.assign(body.begin(), body.end());
  return response;
}

// Escapes for text between tags only: quotes pass through unchanged, so the result does not suit
// an attribute value. For example, "a<b" becomes "a&lt;b".
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

// The query of a request target, when it has one.
std::optional<std::string_view> Query(std::string_view target) {
  // Splits at the first '?', so later ones stay in the query. A target ending in '?' gives an
  // empty query, not nullopt.
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

}  // namespace

std::string health_json(const HttpState& state) {
  return json::StringMapToJson({{"protocol", state.server->protocol_name()},
                                {"server_id", state.server->server_id()},
                                {"status", "ok"}});
}

std::string status_json(const HttpState& state) {
  const ClientScript none;
  // Without a client script the keys drawn from it are still written, with the values of a
  // default-built ClientScript. That object is a named local so that the reference outlives this
  // line.
  const ClientScript& script = state.client_script ? *state.client_script : none;
  // Keys in ascending order; "oauth" is the one value that is not a text.
  std::string out = "{";
  auto member = [&out](std::string_view key, std::string_view value) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    json::AppendString(out, value);
  };
  member("doc", script.description);
  member("lang", kServerLanguage);
  // Written by hand because member() would quote the boolean. The leading comma relies on a member
  // already being present.
  out += ",\"oauth\":";
  out += state.oauth_resource_metadata ? "true" : "false";
  member("protocol", state.server->protocol_name());
  member("quindle_base", kHostedServiceBase);
  member("server_id", state.server->server_id());
  member("status", "ok");
  member("version", script.version);
  member("worker", script.worker_name);
  out.push_back('}');
  return out;
}

bool query_has_format_json(std::string_view query) {
  while (true) {
    const size_t amp = query.find('&');
    // Compares whole parameters, case-sensitively and without percent-decoding. For
    // "a=1&format=json", amp is 3, "a=1" fails, and the rest then matches; with no '&' left,
    // substr takes everything that remains.
    if (query.substr(0, amp) == "format=json") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

HttpResponse landing_answer(const HttpState& state, const HttpRequest& request) {
  bool json = false;
  if (auto query = Query(request.target)) json = query_has_format_json(*query);
  if (!json) {
    if (auto accept = request.headers.first("accept"); accept && is_visible_header_value(*accept)) {
      json = accept->find("application/json") != std::string_view::npos &&
             accept->find("text/html") == std::string_view::npos;
    }
  }
  if (json) return Answer(kJsonContentType, status_json(state));
  return Answer(kHtmlContentType, landing_page_asset());
}

std::string render_describe_page(const HttpState& state) {
  const server::RpcServer& server = *state.server;
  std::string out =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>API reference</title></head><body><h1>";
  out += server.protocol_name();
  out += "</h1><table><tr><th>method</th><th>type</th><th>doc</th></tr>";
  for (const std::string& name : server.sorted_method_names()) {
    const server::MethodInfo* method = server.method(name);
    out += "<tr><td><code>";
    out += name;
    out += "</code></td><td>";
    out += method->kind == server::MethodKind::kUnary ? "unary" : "stream";
    out += "</td><td>";
    if (method->doc) AppendEscaped(out, *method->doc);
    out += "</td></tr>";
  }
  out += "</table></body></html>";
  return out;
}

void mount_page_routes(Router& router, const std::shared_ptr<const HttpState>& state) {
  // Mounted unconditionally: missing metadata is a 404 decided per request, whereas the flags
  // below decide at mounting whether a route exists. The captured shared_ptr keeps the state alive
  // as long as the handler.
  router.add("GET", prefixed(*state, "/.well-known/oauth-protected-resource"), [state](HttpRequest&) {
    if (!state->oauth_metadata_json) return HttpResponse::Empty(404);
    HttpResponse response = Answer(kJsonContentType, *state->oauth_metadata_json);
    response.headers.set("cache-control", "public, max-age=60");
    return response;
  });
  if (state->serve_health) {
    // Not prefixed, unlike its neighbours: outer_layer_head exempts exactly "/health" from the
    // request size limit.
    router.add("GET", "/health",
               [state](HttpRequest&) { return Answer(kJsonContentType, health_json(*state)); });
  }
  if (state->serve_landing_page) {
    router.add("GET", state->url_prefix.empty() ? "/" : state->url_prefix,
               [state](HttpRequest& request) { return landing_answer(*state, request); });
  }
  if (state->serve_describe_page) {
    router.add("GET", prefixed(*state, "/describe"), [state](HttpRequest&) {
      return Answer(kHtmlContentType, render_describe_page(*state));
    });
  }
  if (state->client_script) {
    router.add("GET", prefixed(*state, "/tazu-client.js"), [](HttpRequest&) {
      HttpResponse response = Answer(kJavaScriptContentType, client_module_asset());
      response.headers.set("cache-control", "public, max-age=3600");
      return response;
    });
  }
}

}  // namespace tazu_rpc::http
