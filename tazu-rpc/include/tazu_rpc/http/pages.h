// Pages and discovery routes of the HTTP transport: the health document,
// the OAuth protected-resource metadata, the landing page (or its JSON
// status document), the describe page and the client module.
//
// None of them authenticates the caller; all pass the outer request layer.
// The JSON documents are compact with their keys in ascending order; the
// landing page and the client module are assets compiled into the program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

// The word of the status document's "lang" and the hosted service the
// landing page links to.
inline constexpr std::string_view kServerLanguage = "cpp";
inline constexpr std::string_view kHostedServiceBase = "https://quindle.example.com";

// {"protocol":..,"server_id":..,"status":"ok"}
std::string health_json(const HttpState& state);
// The status document: doc, lang, oauth, protocol, quindle_base,
// server_id, status, version, worker.
std::string status_json(const HttpState& state);

// Whether some piece of `query`, split at every "&", is exactly
// "format=json" (no decoding, no case folding).
bool query_has_format_json(std::string_view query);

// The landing route's answer: the status document when the query asks for
// it, or when the first usable Accept value names "application/json" and
// not "text/html"; otherwise the landing page.
HttpResponse landing_answer(const HttpState& state, const HttpRequest& request);

// The HTML reference of the server's methods, in name order, with their
// documentation texts escaped.
std::string render_describe_page(const HttpState& state);

// The embedded assets.
std::string_view landing_page_asset();
std::string_view client_module_asset();

// Mounts the metadata route (under the prefix), and as the state's settings
// say, /health (at the root), the landing page (at the prefix, or "/"),
// /describe and /tazu-client.js (under the prefix).
void mount_page_routes(Router& router, const std::shared_ptr<const HttpState>& state);

}  // namespace tazu_rpc::http
