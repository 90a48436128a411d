// Outcome reporting of the peer-to-peer transport, and the redaction of
// identity refusals.
//
// Events name an error's class (IrohAdapterError::error_class), never its
// text, so that what the QUIC layer or a peer policy said stays out of the
// logs. Every event has the target "tazu_rpc_iroh.server":
//
//   message                                            level  fields
//   "Iroh handshake rejected at admission boundary"    warn   error_class
//   "Iroh TAZU stream rejected at admission boundary"  warn   error_class, operation
//   "Iroh TAZU logical stream ended with an error"     warn   error_class
//   "Iroh TAZU logical stream task failed"             warn   error_class ("join")
//   "Iroh TAZU connection ended with an error"         warn   error_class
//   "Iroh TAZU connection task failed"                 warn   error_class ("join")
//   "connection lifecycle cleanup panicked"            error  none
#pragma once

#include <exception>
#include <string_view>
#include <variant>

#include "tazu_rpc/errors.h"
#include "tazu_rpc_iroh/adapter_error.h"

namespace tazu_rpc_iroh {

inline constexpr std::string_view kLogTarget = "tazu_rpc_iroh.server";
inline constexpr std::string_view kHandshakeRejectedMessage =
    "Iroh handshake rejected at admission boundary";
inline constexpr std::string_view kStreamRejectedMessage =
    "Iroh TAZU stream rejected at admission boundary";
inline constexpr std::string_view kStreamEndedMessage = "Iroh TAZU logical stream ended with an error";
inline constexpr std::string_view kStreamTaskFailedMessage = "Iroh TAZU logical stream task failed";
inline constexpr std::string_view kConnectionEndedMessage = "Iroh TAZU connection ended with an error";
inline constexpr std::string_view kConnectionTaskFailedMessage = "Iroh TAZU connection task failed";
inline constexpr std::string_view kLifecycleCleanupMessage = "connection lifecycle cleanup panicked";

// A task that was dropped (aborted) before it finished.
struct TaskAborted {};
// A task that failed in an uncontrolled way; the payload is discarded.
struct TaskPanicked {
  std::exception_ptr payload;
};
// The joined result of one stream or connection task.
using TaskOutcome = std::variant<IrohResult<void>, TaskAborted, TaskPanicked>;

// Success and abort: no event. A panic: the "task failed" event with class
// "join". An error: the "ended with an error" event with its class.
void report_stream_result(TaskOutcome outcome);
void report_connection_result(TaskOutcome outcome);

// The warnings of a refusal at an admission boundary.
void report_handshake_rejected(const IrohAdapterError& error);
void report_stream_rejected(const IrohAdapterError& error);

// A peer policy's or lifecycle's refusal as the two fixed errors peers may
// learn of: "AuthUnavailableError" "peer identity authentication
// unavailable" with the refusal's retry hint (5 seconds when it has none),
// for an "AuthUnavailableError"; otherwise "PermissionError" "peer identity
// authentication rejected" with the reason invalid_credential. Nothing else
// of the refusal carries over.
tazu_rpc::RpcError redacted_policy_error(tazu_rpc::RpcError error);

}  // namespace tazu_rpc_iroh
