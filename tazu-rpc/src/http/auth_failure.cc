/*
 * Turns a failed authentication into an HTTP answer and a log entry. The error type picks one of
 * three outcomes: 503 when the authentication service is unavailable, 401 for refused credentials,
 * and 500 for everything else. Log entries go through per-outcome burst logs when the state has
 * them, and straight to the logger otherwise. The 401 carries a JSON body built here, with a hint
 * about proxy headers if the service expects any.
 */
#include "tazu_rpc/http/auth_failure.h"

#include "logging/log.h"
#include "tazu_rpc/http/state.h"
#include "utf8/utf8.h"

namespace tazu_rpc::http {
namespace {

// Lists the headers the proxy must set: with proof required and one credential header "x-user",
// the names read "tazu-proxy-proof, x-user". An empty result means no hint, which
// unauthorized_response tests for.
std::string ProxyHint(const HttpState& state) {
  std::string names;
  auto add = [&](std::string_view name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  if (state.proxy_proof_required) add("tazu-proxy-proof");
  for (const std::string& name : state.credential_headers) add(name);
  if (names.empty()) return names;
  return "This service only accepts requests that arrive through its configured reverse proxy, "
         "which must set the " +
         names +
         " header(s). A rejection here is at least as likely to be a proxy misconfiguration as a "
         "bad credential — check that the proxy is forwarding them before re-issuing credentials.";
}

// A reason as the log shows it: a reason may quote what the peer sent (a
// key id), so a long one is cut.
constexpr size_t kLongestReason = 256;

std::string ShownReason(std::string_view reason) {
  if (reason.empty()) return "unspecified";
  if (reason.size() <= kLongestReason) return std::string(reason);
  // The limit counts bytes and leaves out the dots, so a 300-byte reason becomes 259 bytes.
  return std::string(reason.substr(0, kLongestReason)) + "...";
}

// The burst a reason counts in: reasons that differ only in the key id a
// peer chose are one, so that random key ids make one burst, not one each.
std::string_view BurstKey(std::string_view reason) {
  static constexpr std::string_view kUnknownKid = "unknown JWT kid: ";
  // The result views either the static prefix or the caller's text, so in the second case it is
  // valid only as long as that text.
  if (reason.starts_with(kUnknownKid)) return kUnknownKid;
  return reason;
}

}  // namespace

// Returns the text with its quotes, ready to be placed in a JSON document.
std::string json_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      // The helper appends the sequence, repaired if needed, and the input advances by the count
      // it returns. The continue skips the single-byte step at the end of the loop, which would
      // drop one more byte.
      text.remove_prefix(utf8::AppendRepairedSequence(out, text));
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

// These groups must agree with the branches in auth_failure_response, or the logged class would
// not match the status sent.
std::string_view auth_failure_class(std::string_view error_type) {
  if (error_type == "ValueError" || error_type == "PermissionError") return "rejected";
  if (error_type == "AuthUnavailableError") return "unavailable";
  return "failed";
}

std::string unauthorized_body(auth::AuthFailureReason reason, std::string_view detail,
                              std::optional<std::string_view> hint) {
  std::string body = "{\"error\":\"unauthorized\",\"reason\":";
  body += json_string_literal(auth::WireWord(reason));
  body += ",\"detail\":";
  body += json_string_literal(detail);
  // Without a hint the member is left out altogether rather than sent as null.
  if (hint) {
    body += ",\"proxy_hint\":";
    body += json_string_literal(*hint);
  }
  body += "}";
  return body;
}

// Starts from the caller's headers, so a www-authenticate value set earlier is kept, while the
// names set here are overwritten. no-store keeps caches from replaying the refusal to a later
// request.
HttpResponse HttpState::unauthorized_response(HeaderMap headers, auth::AuthFailureReason reason,
                                              std::string_view detail) const {
  const std::string hint = ProxyHint(*this);
  if (!hint.empty()) headers.set("tazu-auth-proxy-required", "true");
  headers.set("tazu-auth-reason", auth::WireWord(reason));
  headers.set("cache-control", "no-store");
  headers.set("content-type", "application/json");
  HttpResponse response;
  response.status = 401;
  response.headers = std::move(headers);
  // The optional only views the local hint string, which lives until the body has been built.
  const std::string body = unauthorized_body(
      reason, detail, hint.empty() ? std::nullopt : std::optional<std::string_view>(hint));
  response.body.assign(body.begin(), body.end());
  return response;
}

// The levels and messages are repeated in the calls in auth_failure_response for the path without
// burst logs, so both places must change together.
AuthFailureLogs::AuthFailureLogs()
    : rejected(logging::Level::kInfo, kHttpTarget, kRejectedMessage),
      unavailable(logging::Level::kWarn, kHttpTarget, kUnavailableMessage),
      failed(logging::Level::kError, kHttpTarget, kFailedMessage) {}

// Logs the error's own message as the reason; the longer overload lets a caller log a different
// one.
HttpResponse auth_failure_response(const HttpState& state, const RpcError& error) {
  return auth_failure_response(state, error, error.message);
}

// The reason goes only to the log. What the client sees comes from the error, and just in the 401
// case.
HttpResponse auth_failure_response(const HttpState& state, const RpcError& error,
                                   std::string_view reason) {
  const std::string_view failure_class = auth_failure_class(error.error_type);
  // The member pointer selects the burst log for this outcome. The level argument matters only on
  // the direct path, since each burst log received its level when constructed.
  auto log = [&](logging::KeyedBurstLog AuthFailureLogs::*which, logging::Level level,
                 std::string_view message) {
    // Shortened before it serves as the burst key too, so a long reason cannot make a long key,
    // and an empty one counts as "unspecified".
    const std::string shown = ShownReason(reason);
    std::vector<logging::Field> fields = {{"message", std::string(message)},
                                          {"failure_class", std::string(failure_class)},
                                          {"reason", shown}};
    if (state.auth_failure_logs) {
      ((*state.auth_failure_logs).*which).Record(BurstKey(shown), std::move(fields));
    } else if (logging::Enabled(level, kHttpTarget)) {
      logging::Emit({level, std::string(kHttpTarget), std::string(message), std::move(fields)});
    }
  };
  if (error.error_type == "AuthUnavailableError") {
    log(&AuthFailureLogs::unavailable, logging::Level::kWarn, AuthFailureLogs::kUnavailableMessage);
    HttpResponse response = HttpResponse::Text(503, "authentication service unavailable");
    // Five seconds is used when the error names no delay.
    response.headers.set("retry-after", std::to_string(error.retry_after_seconds.value_or(5)));
    return response;
  }
  if (error.error_type == "ValueError" || error.error_type == "PermissionError") {
    HeaderMap headers;
    // A challenge with a line break or other control byte is left out, and the 401 is sent without
    // it.
    if (state.oauth_challenge && is_valid_header_value(*state.oauth_challenge)) {
      headers.set("www-authenticate", *state.oauth_challenge);
    }
    log(&AuthFailureLogs::rejected, logging::Level::kInfo, AuthFailureLogs::kRejectedMessage);
    // A reason set on the error wins; otherwise PermissionError means insufficient scope and
    // ValueError plain unauthorized.
    const auth::AuthFailureReason wire_reason = error.auth_reason ? error.auth_reason.value()
                                                : error.error_type == "PermissionError"
                                                    ? auth::AuthFailureReason::kInsufficientScope
                                                    : auth::AuthFailureReason::kUnauthorized;
    // The message reaches the client only when the error carries an explicit auth reason.
    // Otherwise detail is empty and the text appears in the log alone.
    const std::string_view detail = error.auth_reason ? std::string_view(error.message) : "";
    return state.unauthorized_response(std::move(headers), wire_reason, detail);
  }
  log(&AuthFailureLogs::failed, logging::Level::kError, AuthFailureLogs::kFailedMessage);
  // The client gets a fixed text, because the message of an unexpected error may hold internal
  // details; the reason is in the log entry above.
  return HttpResponse::Text(500, "internal error during authentication");
}

}  // namespace tazu_rpc::http
