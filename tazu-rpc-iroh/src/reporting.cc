/*
 * Turns task outcomes, rejections and queue refusals into warning log events. The plain report
 * functions log at once, while the overloads taking an EventBursts pass through record, which
 * holds back repeats and later logs them as one count. Held counts come out on the next record
 * after the interval, or through flush_due and flush, so the owner must call these for the last
 * repeats to appear. Policy errors are also reduced here to fixed messages.
 */
#include "tazu_rpc_iroh/reporting.h"

#include <string>
#include <vector>

#include "logging/log.h"

namespace tazu_rpc_iroh {

namespace {

void WarnWith(std::string_view message, std::vector<logging::Field> fields) {
  // Checked first so that no event is built when warnings are off.
  if (!logging::Enabled(logging::Level::kWarn, kLogTarget)) return;
  logging::Emit(logging::Event{logging::Level::kWarn, std::string(kLogTarget), std::string(message),
                               std::move(fields)});
}

void Warn(std::string_view message, std::string_view error_class, std::string_view peer = {}) {
  std::vector<logging::Field> fields{{"error_class", std::string(error_class)}};
  if (!peer.empty()) fields.push_back({"endpoint_id", std::string(peer)});
  WarnWith(message, std::move(fields));
}

// The event an outcome makes; nothing for none.
struct Event {
  std::string_view message;
  std::string_view error_class;
  std::string_view peer;  // a refused peer's endpoint id, or empty
};

// Success gives nothing, an error result gives the ended message with its own class, and a panic
// gives the failed message with class "join". The Event holds only views, so the outcome must
// outlive its use.
std::optional<Event> EventOf(const TaskOutcome& outcome, std::string_view ended, std::string_view failed) {
  if (auto* result = std::get_if<IrohResult<void>>(&outcome)) {
    if (!result->has_value())
      return Event{ended, result->error().error_class(), result->error().peer()};
  } else if (std::holds_alternative<TaskPanicked>(outcome)) {
    return Event{failed, "join", {}};
  }
  return std::nullopt;
}

void Report(TaskOutcome outcome, std::string_view ended, std::string_view failed) {
  if (auto event = EventOf(outcome, ended, failed)) Warn(event->message, event->error_class, event->peer);
}

}  // namespace

void EventBursts::record(std::string_view message, std::string_view error_class, Clock::time_point now,
                         std::string_view operation, std::string_view peer) {
  // The peer is not part of the key, so the same failure from many peers shares one burst, and the
  // logged endpoint is the latest one recorded.
  Key key{std::string(message), std::string(error_class), std::string(operation)};
  std::lock_guard lock(mu_);
  auto [it, fresh] = bursts_.try_emplace(key);
  Burst& burst = it->second;
  burst.peer = peer;
  // A new key is logged at once with count 1. If three repeats then fall inside kBurstInterval
  // they are only held, and the first one after it logs count 4: the three held plus itself.
  if (!fresh && now - burst.logged_at < kBurstInterval) {
    ++burst.held;
    return;
  }
  log(key, burst.held + 1, burst.peer);
  burst.held = 0;
  burst.logged_at = now;
}

// Logs the held bursts whose interval has passed and returns the earliest time another falls due,
// or nothing when none is left holding events.
std::optional<Clock::time_point> EventBursts::flush_due(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  for (auto& [key, burst] : bursts_) {
    if (burst.held == 0) continue;
    const Clock::time_point due = burst.logged_at + kBurstInterval;
    if (now >= due) {
      log(key, burst.held, burst.peer);
      burst.held = 0;
      burst.logged_at = now;
    } else if (!next || due < *next) {
      next = due;
    }
  }
  return next;
}

// Logs what is held without waiting for the interval. It leaves logged_at alone, so a repeat soon
// afterwards is still held.
void EventBursts::flush() {
  std::lock_guard lock(mu_);
  for (auto& [key, burst] : bursts_) {
    if (burst.held > 0) log(key, burst.held, burst.peer);
    burst.held = 0;
  }
}

// Each caller holds mu_ across this call.
void EventBursts::log(const Key& key, uint64_t count, const std::string& peer) {
  std::vector<logging::Field> fields{{"error_class", key.error_class}};
  if (!key.operation.empty()) fields.push_back({"operation", key.operation});
  fields.push_back({"count", std::to_string(count)});
  if (!peer.empty()) fields.push_back({"endpoint_id", peer});
  WarnWith(key.message, std::move(fields));
}

void report_stream_result(TaskOutcome outcome) {
  Report(std::move(outcome), kStreamEndedMessage, kStreamTaskFailedMessage);
}

void report_connection_result(TaskOutcome outcome) {
  Report(std::move(outcome), kConnectionEndedMessage, kConnectionTaskFailedMessage);
}

void report_connection_result(TaskOutcome outcome, EventBursts& bursts, Clock::time_point now) {
  if (auto event = EventOf(outcome, kConnectionEndedMessage, kConnectionTaskFailedMessage))
    bursts.record(event->message, event->error_class, now, {}, event->peer);
}

void report_stream_result(TaskOutcome outcome, EventBursts& bursts, Clock::time_point now) {
  if (auto event = EventOf(outcome, kStreamEndedMessage, kStreamTaskFailedMessage))
    bursts.record(event->message, event->error_class, now, {}, event->peer);
}

void report_handshake_rejected(const IrohAdapterError& error) {
  Warn(kHandshakeRejectedMessage, error.error_class());
}

void report_handshake_rejected(const IrohAdapterError& error, EventBursts& bursts, Clock::time_point now) {
  bursts.record(kHandshakeRejectedMessage, error.error_class(), now);
}

void report_stream_rejected(const IrohAdapterError& error) {
  logging::Log(logging::Level::kWarn, kLogTarget, kStreamRejectedMessage,
               {{"error_class", std::string(error.error_class())}, {"operation", error.operation()}});
}

void report_stream_rejected(const IrohAdapterError& error, EventBursts& bursts, Clock::time_point now) {
  bursts.record(kStreamRejectedMessage, error.error_class(), now, error.operation());
}

// The total is a running count, not an increment. Inside the interval nothing is logged and the
// time to ask again is returned; no time means that nothing is pending.
std::optional<Clock::time_point> QueueRefusalReporter::observe(uint64_t total, Clock::time_point now) {
  if (total <= reported_) return std::nullopt;
  if (last_event_ && now - *last_event_ < kQueueRefusalInterval)
    return *last_event_ + kQueueRefusalInterval;
  log(total);
  last_event_ = now;
  return std::nullopt;
}

// Ignores the interval, so refusals held back by observe are still logged.
void QueueRefusalReporter::flush(uint64_t total) {
  if (total > reported_) log(total);
}

void QueueRefusalReporter::log(uint64_t total) {
  logging::Log(
      logging::Level::kWarn, kLogTarget, kHandshakeRejectedMessage,
      {{"error_class", std::string(IrohAdapterError::Saturated(kAttemptQueueAdmission).error_class())},
       {"operation", std::string(kAttemptQueueAdmission)},
       {"refused", std::to_string(total - reported_)}});
  // Advancing this makes the next event count only newer refusals: with 10 reported, a total of 14
  // logs 4.
  reported_ = total;
}

// The original message is dropped in both cases. Only an unavailable authenticator keeps its type
// and its retry delay, 5 seconds if it gave none; every other error type becomes the same
// PermissionError, so the caller cannot tell the reasons apart.
tazu_rpc::RpcError redacted_policy_error(tazu_rpc::RpcError error) {
  if (error.error_type == "AuthUnavailableError") {
    tazu_rpc::RpcError redacted("AuthUnavailableError", "peer identity authentication unavailable");
    redacted.retry_after_seconds = error.retry_after_seconds.value_or(5);
    return redacted;
  }
  tazu_rpc::RpcError redacted("PermissionError", "peer identity authentication rejected");
  redacted.auth_reason = tazu_rpc::auth::AuthFailureReason::kInvalidCredential;
  return redacted;
}

}  // namespace tazu_rpc_iroh
