// RpcError: the one error value of the RPC layer.
//
// Every fallible operation of the framework, the transports and the gateway's
// handlers answers its result or an RpcError. The server core turns it into
// error metadata on a response batch; transports log it by its display text.
//
// It is a plain record with public fields; callers that need more than the
// constructors set fields directly after construction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "arrow/error.h"
#include "expected/propagate.h"
#include "tazu_rpc/io_error.h"

namespace tazu_rpc::auth {

// Why authentication or authorisation failed. Stored in one byte; "absent"
// is the byte 255 (see OptionalAuthFailureReason).
enum class AuthFailureReason : uint8_t {
  kMissingCredential = 0,
  kInvalidCredential = 1,
  kExpiredCredential = 2,
  kInsufficientScope = 3,
  kProxyRequired = 4,
  kUnauthorized = 5,
};

// "MissingCredential", ... as the debug text shows them.
std::string_view DebugName(AuthFailureReason reason);
// "missing_credential", ... as the transports send them.
std::string_view WireWord(AuthFailureReason reason);

// An optional AuthFailureReason stored in a single byte, 255 meaning absent.
class OptionalAuthFailureReason {
 public:
  static constexpr uint8_t kAbsent = 255;
  OptionalAuthFailureReason() = default;
  OptionalAuthFailureReason(AuthFailureReason r) : byte_(static_cast<uint8_t>(r)) {}  // NOLINT
  OptionalAuthFailureReason(std::nullopt_t) {}                                        // NOLINT

  bool has_value() const { return byte_ != kAbsent; }
  explicit operator bool() const { return has_value(); }
  AuthFailureReason value() const { return static_cast<AuthFailureReason>(byte_); }
  AuthFailureReason operator*() const { return value(); }
  uint8_t stored_byte() const { return byte_; }
  void reset() { byte_ = kAbsent; }
  bool operator==(const OptionalAuthFailureReason&) const = default;

 private:
  uint8_t byte_ = kAbsent;
};
static_assert(sizeof(OptionalAuthFailureReason) == 1);

}  // namespace tazu_rpc::auth

namespace tazu_rpc::errors {

struct RpcError {
  std::string error_type;
  std::string message;
  std::string traceback;
  std::string request_id;
  auth::OptionalAuthFailureReason auth_reason;
  std::optional<uint32_t> retry_after_seconds;
  std::optional<std::string> error_kind;

  RpcError() = default;
  // Copies both texts; every other field is empty or absent.
  RpcError(std::string_view type, std::string_view msg) : error_type(type), message(msg) {}
  static RpcError New(std::string_view type, std::string_view msg) { return RpcError(type, msg); }
  // Takes over an already formatted message.
  static RpcError WithMessage(std::string_view type, std::string&& msg) {
    RpcError e;
    e.error_type = std::string(type);
    e.message = std::move(msg);
    return e;
  }
  // "ArrowError" with the Arrow error's display text.
  static RpcError FromArrow(const arrow::Error& error);
  // "IOError" with the I/O error's display text.
  static RpcError FromIo(const io::IoError& error);

  // error_type, ": ", message.
  std::string ToString() const;
  // Names RpcError and lists the seven fields in order.
  std::string DebugString() const;

  bool operator==(const RpcError&) const = default;
};

template <typename T>
using Result = std::expected<T, RpcError>;

inline std::unexpected<RpcError> Fail(RpcError e) {
  return std::unexpected<RpcError>(std::move(e));
}
inline std::unexpected<RpcError> Fail(std::string_view type, std::string_view msg) {
  return std::unexpected<RpcError>(RpcError(type, msg));
}

}  // namespace tazu_rpc::errors

namespace tazu_rpc {
using errors::RpcError;
template <typename T>
using Result = errors::Result<T>;
}  // namespace tazu_rpc

// Propagates the error of a tazu_rpc::Result (or converts an arrow::Result's
// error with RpcError::FromArrow when the expression is an arrow::Result).
#define TAZU_ASSIGN_OR_RETURN(lhs, expr) \
  CORVANE_ASSIGN_OR_RETURN_WITH(lhs, expr, ::tazu_rpc::errors::detail::ToRpcError)
#define TAZU_RETURN_NOT_OK(expr) \
  CORVANE_RETURN_NOT_OK_WITH(expr, ::tazu_rpc::errors::detail::ToRpcError)

namespace tazu_rpc::errors::detail {
inline RpcError ToRpcError(RpcError e) { return e; }
inline RpcError ToRpcError(const arrow::Error& e) { return RpcError::FromArrow(e); }
inline RpcError ToRpcError(const io::IoError& e) { return RpcError::FromIo(e); }
}  // namespace tazu_rpc::errors::detail
