// Streamed calls over HTTP: POST "/{method}/init" and "/{method}/exchange"
// (and the same under "/{protocol}").
//
// A stream method is served as a sequence of independent requests, and the
// server keeps nothing of a stream between them. /init carries the method's
// parameters, runs the stream handler and, for a producer, its first turn;
// each /exchange carries one input batch (for a producer a zero-row batch
// of any schema) whose custom metadata returns the tokens of the last
// answer (stream_tokens.h), rebuilds the state with the method's state
// decoder and runs one turn. Every answer is one Arrow IPC stream of the
// stream's output schema: the logs, the turn's output, and, while the
// stream goes on, the state token (on a zero-row token batch, or for an
// exchange turn in the metadata of its data batch). An answer without a
// state token ends the stream; "tazu_rpc.cancel" ends it early.
//
// Refusals before the stream is set up (bad header, coding, request, token,
// unknown method) are Arrow error answers with the status that names them;
// a handler, turn, cast, cancel, externalisation or token step that fails
// is answered 200 with "x-tazu-rpc-error: true" and the error batch after
// the output written so far. Each request is one start/end pair of the
// dispatch hook, all requests of a stream under one stream id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

// The route answers. `protocol` is the route's protocol segment, if any.
HttpResponse stream_init(const HttpState& state, HttpRequest& request, std::string_view method,
                         const std::optional<std::string>& protocol);
HttpResponse stream_exchange(const HttpState& state, HttpRequest& request, std::string_view method,
                             const std::optional<std::string>& protocol);

// Mounts the four stream routes of `state` (under its url_prefix).
void mount_stream_routes(Router& router, const std::shared_ptr<const HttpState>& state);

}  // namespace tazu_rpc::http
