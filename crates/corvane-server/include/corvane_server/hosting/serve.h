// Serving: start-up from a validated configuration, the wait for a shutdown
// signal or the end of a listener, and the shutdown (shutdown.h). Its result
// is the process's result.
//
// Start-up, in order; the first failure ends it with its error:
//   telemetry; the driver-manager backend; the session manager (targets,
//   TTL, authentication flag, the four limits, target authorizer, driver
//   timeout); the server id; external storage (when configured); the RPC
//   server; the HTTP state (authenticate callback, body and request size
//   limits, request timeout, CORS, OAuth metadata) and its router with
//   /healthz and /readyz outside the transport's layers; the HTTP listener
//   bound on server.listen; the SIGINT, SIGTERM and SIGHUP handlers (before
//   anything answers, so a signal sent once the server is seen never takes
//   the default action); the TCP listener (tcp_listener.h) and the peer-to-peer
//   endpoint (iroh_listener.h), each when configured, both serving the RPC
//   server without external storage (a peer-to-peer failure first stops the
//   TCP listener, whose own failure then wins); the HTTP serve task; the
//   session reaper; then
//   "Corvane listening" {address, transport} with the configured address,
//   and the wait. Once the wait is over, whatever ended it, a signal ends
//   the process at once (shutdown.h), also after serve returns.
//
// The HTTP and TCP bind failures name the address and its key ("bind
// 127.0.0.1:8080: Address already in use (server.listen)"); a failure of
// the peer-to-peer endpoint's bind names its section.
//
// The files the configuration names are read where their listener starts,
// through the readers `check` uses too (configured_files.h).
#pragma once

#include <optional>
#include <string>

#include "corvane_server/config/config.h"
#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/http/router.h"
#include "tazu_rpc/runtime.h"

namespace corvane_server::hosting {

// Runs the gateway on `runtime` until it shuts down. `server_id` is the
// --server-id / CORVANE_SERVER_ID value, when one was given.
ProcessResult serve(tazu_rpc::runtime::Runtime& runtime, config::Config config,
                    std::optional<std::string> server_id);

// The given server id unchanged (an empty one stays empty), else "corvane-"
// and the process id in decimal.
std::string default_instance_name(const std::optional<std::string>& server_id);

// 204 with no body, whatever the request holds.
tazu_rpc::http::HttpResponse healthz(tazu_rpc::http::HttpRequest& request);
tazu_rpc::http::HttpResponse readyz(tazu_rpc::http::HttpRequest& request);

}  // namespace corvane_server::hosting
