// Outcome reporting of the peer-to-peer transport, and the redaction of
// identity refusals.
//
// Events name an error's class (IrohAdapterError::error_class), never its
// text, so that what the QUIC layer or a peer policy said stays out of the
// logs. A refused peer's endpoint id (a public key) is named: it is what the
// operator adds to the policy. Every event has the target "tazu_rpc_iroh.server":
//
//   message                                            level  fields
//   "Iroh handshake rejected at admission boundary"    warn   error_class
//                                                             (+ count: EventBursts;
//                                                             + operation, refused:
//                                                             QueueRefusalReporter)
//   "Iroh TAZU stream rejected at admission boundary"  warn   error_class, operation
//                                                             (+ count)
//   "Iroh TAZU logical stream ended with an error"     warn   error_class (+ count)
//   "Iroh TAZU logical stream task failed"             warn   error_class ("join")
//   "Iroh TAZU connection ended with an error"         warn   error_class (+ count)
//                                                             (+ endpoint_id: a peer the
//                                                             identity policy refused)
//   "Iroh TAZU connection task failed"                 warn   error_class ("join")
//                                                             (+ count)
//   "connection lifecycle cleanup panicked"            error  none
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <compare>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tazu_rpc/errors.h"
#include "tazu_rpc_iroh/adapter_error.h"
#include "tazu_rpc_iroh/deadline.h"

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

// Events that a flood of peers repeats for every connection or stream (its
// end with an error, a refused handshake or stream), logged once per burst:
// the first of a message, class and operation at once, later ones within
// kBurstInterval of the last logged one counted and logged together once
// the interval has passed. Each event carries `count`, the occurrences it
// stands for, and `operation` when it has one; an event of refused peers
// names the endpoint id of the latest of them (`endpoint_id`), which is not
// part of the burst's key, so that a flood of fresh keys stays one burst.
// One per server, used from
// its accept loop (which logs the tails that fall due) and its connection
// tasks.
inline constexpr std::chrono::seconds kBurstInterval{10};

class EventBursts {
 public:
  // Logs or counts one event at `now`.
  void record(std::string_view message, std::string_view error_class, Clock::time_point now,
              std::string_view operation = {}, std::string_view peer = {});
  // Logs the counts whose interval has passed by `now`. Returns when the
  // next one is due (nothing when none is held).
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Logs every count held at once (the accept loop's end).
  void flush();

 private:
  struct Burst {
    Clock::time_point logged_at;
    uint64_t held = 0;
    std::string peer;  // the latest refused endpoint id; empty: none
  };
  struct Key {
    std::string message;
    std::string error_class;
    std::string operation;  // empty: none
    auto operator<=>(const Key&) const = default;
  };
  static void log(const Key& key, uint64_t count, const std::string& peer);
  std::mutex mu_;
  std::map<Key, Burst> bursts_;  // under mu_
};

// Success and abort: no event. A panic: the "task failed" event with class
// "join". An error: the "ended with an error" event with its class.
void report_stream_result(TaskOutcome outcome);
void report_connection_result(TaskOutcome outcome);
// The same events through `bursts`, at `now`.
void report_connection_result(TaskOutcome outcome, EventBursts& bursts, Clock::time_point now);
void report_stream_result(TaskOutcome outcome, EventBursts& bursts, Clock::time_point now);

// The warnings of a refusal at an admission boundary.
void report_handshake_rejected(const IrohAdapterError& error);
void report_handshake_rejected(const IrohAdapterError& error, EventBursts& bursts, Clock::time_point now);
void report_stream_rejected(const IrohAdapterError& error);
void report_stream_rejected(const IrohAdapterError& error, EventBursts& bursts, Clock::time_point now);

// The attempts an endpoint refused because its queue of validated attempts
// was full (quic::Endpoint::queue_refusals): a burst that outran the accept
// loop, refused before the loop saw it. They are logged as "Iroh handshake
// rejected at admission boundary" with error_class "saturated", operation
// "Iroh endpoint attempt queue" and `refused`, the count since the last such
// event: at most one event per kQueueRefusalInterval, so a burst costs one
// line however many dials it held.
inline constexpr std::string_view kAttemptQueueAdmission = "Iroh endpoint attempt queue";
inline constexpr std::chrono::seconds kQueueRefusalInterval{1};

class QueueRefusalReporter {
 public:
  // `total` is the endpoint's count so far. Logs what is new unless the last
  // event went out less than an interval before `now`. Returns when to look
  // again for refusals still unlogged (nothing when none are).
  std::optional<Clock::time_point> observe(uint64_t total, Clock::time_point now);
  // Logs whatever is unlogged at once (the accept loop's end).
  void flush(uint64_t total);

 private:
  void log(uint64_t total);
  uint64_t reported_ = 0;
  std::optional<Clock::time_point> last_event_;
};

// A peer policy's or lifecycle's refusal as the two fixed errors peers may
// learn of: "AuthUnavailableError" "peer identity authentication
// unavailable" with the refusal's retry hint (5 seconds when it has none),
// for an "AuthUnavailableError"; otherwise "PermissionError" "peer identity
// authentication rejected" with the reason invalid_credential. Nothing else
// of the refusal carries over.
tazu_rpc::RpcError redacted_policy_error(tazu_rpc::RpcError error);

}  // namespace tazu_rpc_iroh
