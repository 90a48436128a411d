// Answers of a failed HTTP authentication step.
//
// The error of the authentication step never reaches the client as an Arrow
// error batch. auth_failure_response turns it into a plain HTTP answer by
// its error type and writes one log event (target "tazu_rpc.http"):
//   "AuthUnavailableError"          503, Retry-After  warn  "unavailable"
//   "ValueError", "PermissionError" 401, JSON body    info  "rejected"
//   anything else                   500, plain text   error "failed"
// The event names the failure's reason (which check refused the caller, or
// why authentication could not be done; never a credential) and is written
// once per burst of each reason, with the count of those left out.
// The 401 answer names the reason in "tazu-auth-reason" and, when the
// server sits behind a reverse proxy that must set certain headers, says
// which (HttpState::unauthorized_response).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/burst_log.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/response.h"

namespace tazu_rpc::http {

struct HttpState;

HttpResponse auth_failure_response(const HttpState& state, const RpcError& error);
// As above, with the reason the log names in place of the error's message:
// for a refusal whose message says less than the step that made it knew.
HttpResponse auth_failure_response(const HttpState& state, const RpcError& error, std::string_view reason);

// The log events of one HTTP state's failed authentications, one burst per
// reason in each.
struct AuthFailureLogs {
  static constexpr std::string_view kRejectedMessage = "request authentication rejected";
  static constexpr std::string_view kUnavailableMessage = "authentication unavailable";
  static constexpr std::string_view kFailedMessage = "authentication callback errored";

  logging::KeyedBurstLog rejected;
  logging::KeyedBurstLog unavailable;
  logging::KeyedBurstLog failed;

  AuthFailureLogs();
};

// "rejected" for "ValueError" and "PermissionError", "unavailable" for
// "AuthUnavailableError", "failed" for every other type (exact comparison).
std::string_view auth_failure_class(std::string_view error_type);

// {"error":"unauthorized","reason":...,"detail":...[,"proxy_hint":...]}.
std::string unauthorized_body(auth::AuthFailureReason reason, std::string_view detail,
                              std::optional<std::string_view> hint);

// `text` as a JSON string literal: `"` and `\` escaped, tab, line feed and
// carriage return as \t, \n and \r, every other byte below 0x20 as \u00XX
// (so 0x08 is \u0008, not \b), everything else copied. Each invalid UTF-8
// sequence becomes U+FFFD, so the result is always valid JSON.
std::string json_string_literal(std::string_view text);

}  // namespace tazu_rpc::http
