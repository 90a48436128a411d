/*
 * Gives auth failure reasons and RpcError their text forms, and wraps Arrow and I/O errors as
 * RpcErrors. The wrappers pair a fixed error type with the text of the source error. DebugString
 * builds on DebugQuote and auth::DebugName, while ToString joins just the type and the message.
 */
#include "tazu_rpc/errors.h"

#include "tazu_rpc/debug_text.h"

namespace tazu_rpc::auth {

std::string_view DebugName(AuthFailureReason reason) {
  switch (reason) {
    case AuthFailureReason::kMissingCredential: return "MissingCredential";
    case AuthFailureReason::kInvalidCredential: return "InvalidCredential";
    case AuthFailureReason::kExpiredCredential: return "ExpiredCredential";
    case AuthFailureReason::kInsufficientScope: return "InsufficientScope";
    case AuthFailureReason::kProxyRequired: return "ProxyRequired";
    case AuthFailureReason::kUnauthorized: return "Unauthorized";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new reason lacks a case.
  return "Unknown";
}

// A new reason needs a case both here and in DebugName, or it falls through to the unknown word.
std::string_view WireWord(AuthFailureReason reason) {
  switch (reason) {
    case AuthFailureReason::kMissingCredential: return "missing_credential";
    case AuthFailureReason::kInvalidCredential: return "invalid_credential";
    case AuthFailureReason::kExpiredCredential: return "expired_credential";
    case AuthFailureReason::kInsufficientScope: return "insufficient_scope";
    case AuthFailureReason::kProxyRequired: return "proxy_required";
    case AuthFailureReason::kUnauthorized: return "unauthorized";
  }
  return "unknown";
}

}  // namespace tazu_rpc::auth

namespace tazu_rpc::errors {

RpcError RpcError::FromArrow(const arrow::Error& error) {
  return RpcError::WithMessage("ArrowError", error.ToString());
}

RpcError RpcError::FromIo(const io::IoError& error) {
  return RpcError::WithMessage("IOError", error.ToString());
}

std::string RpcError::ToString() const {
  std::string out;
  // The 2 is for the ": " separator.
  out.reserve(error_type.size() + 2 + message.size());
  out += error_type;
  out += ": ";
  out += message;
  return out;
}

// The strings are quoted, so a traceback with newlines stays on one line. Optional fields print as
// Some(...) or None: a retry delay of 5 shows as Some(5).
std::string RpcError::DebugString() const {
  std::string out = "RpcError { error_type: ";
  out += DebugQuote(error_type);
  out += ", message: ";
  out += DebugQuote(message);
  out += ", traceback: ";
  out += DebugQuote(traceback);
  out += ", request_id: ";
  out += DebugQuote(request_id);
  out += ", auth_reason: ";
  if (auth_reason) {
    out += "Some(";
    out += auth::DebugName(*auth_reason);
    out += ")";
  } else {
    out += "None";
  }
  out += ", retry_after_seconds: ";
  out += retry_after_seconds ? "Some(" + std::to_string(*retry_after_seconds) + ")" : "None";
  out += ", error_kind: ";
  out += error_kind ? "Some(" + DebugQuote(*error_kind) + ")" : "None";
  out += " }";
  return out;
}

}  // namespace tazu_rpc::errors
