/*
 * Checks which log events come out of finished tasks, admission refusals and queue refusals, and
 * which texts stay out of them. Each test opens a capture, calls the reporters and compares the
 * captured events in order. The plain reporters log at once, while the overloads that take an
 * EventBursts hold repeats back until an interval has passed. Times are passed in as arguments
 * built from a fixed start, so intervals are tested without sleeping. The burst tests keep one
 * reporter object through all their steps, because each step depends on what the earlier ones
 * logged or held.
 */
#include "tazu_rpc_iroh/reporting.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "logging/log.h"

namespace tazu_rpc_iroh {
namespace {

// An outcome whose texts must never reach an event.
constexpr const char* kSecret = "peer said: secret-reason";

// Runs seven outcomes through both reporters. The secret sits inside each error or exception, so
// an event that copied any of its text would fail the exact checks on message and fields.
TEST(Reporting, OutcomesBecomeEventsThatNameTheClassOnly) {
  struct Case {
    const char* name;
    // A factory rather than a value, so that each of the two reporters gets an outcome built for
    // it alone.
    std::function<TaskOutcome()> outcome;
    const char* stream_message;  // nullptr: no event
    const char* connection_message;
    const char* error_class;
  };
  // Success and abort expect no event. A panic has a message of its own, "task failed", but shares
  // the class "join" with a join error, so only the message tells the two apart.
  const std::vector<Case> cases = {
      {"success", [] { return TaskOutcome(IrohResult<void>()); }, nullptr, nullptr, nullptr},
      {"aborted", [] { return TaskOutcome(TaskAborted{}); }, nullptr, nullptr, nullptr},
      {"saturated",
       [] {
         return TaskOutcome(IrohResult<void>(std::unexpected(IrohAdapterError::Saturated(kSecret))));
       },
       "Iroh TAZU logical stream ended with an error", "Iroh TAZU connection ended with an error",
       "saturated"},
      {"iroh",
       [] {
         return TaskOutcome(IrohResult<void>(std::unexpected(IrohAdapterError::Iroh("accept", kSecret))));
       },
       "Iroh TAZU logical stream ended with an error", "Iroh TAZU connection ended with an error", "iroh"},
      {"authentication",
       [] {
         return TaskOutcome(IrohResult<void>(std::unexpected(
             IrohAdapterError::Authentication(tazu_rpc::RpcError("PermissionError", kSecret)))));
       },
       "Iroh TAZU logical stream ended with an error", "Iroh TAZU connection ended with an error",
       "authentication"},
      {"join error",
       [] { return TaskOutcome(IrohResult<void>(std::unexpected(IrohAdapterError::Join(kSecret)))); },
       "Iroh TAZU logical stream ended with an error", "Iroh TAZU connection ended with an error", "join"},
      {"panicked",
       [] { return TaskOutcome(TaskPanicked{std::make_exception_ptr(std::runtime_error(kSecret))}); },
       "Iroh TAZU logical stream task failed", "Iroh TAZU connection task failed", "join"},
  };
  for (const auto& c : cases) {
    for (bool stream : {true, false}) {
      // A new capture for each run keeps the count below to the events of this one report.
      logging::ScopedCapture capture;
      if (stream) {
        report_stream_result(c.outcome());
      } else {
        report_connection_result(c.outcome());
      }
      const char* message = stream ? c.stream_message : c.connection_message;
      auto events = capture.sink().events();
      // The table also has a null error_class here, so the loop must move on before the
      // comparisons that need an event and a class.
      if (!message) {
        EXPECT_TRUE(events.empty()) << c.name;
        continue;
      }
      // Must be an ASSERT: the lines below index events[0], which does not exist when nothing was
      // logged.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, message) << c.name;
      EXPECT_EQ(events[0].level, logging::Level::kWarn) << c.name;
      EXPECT_EQ(events[0].target, "tazu_rpc_iroh.server") << c.name;
      // Exactly one field is allowed, which rules out a second field carrying the error's text or
      // operation.
      ASSERT_EQ(events[0].fields.size(), 1u) << c.name;
      EXPECT_EQ(events[0].fields[0].name, "error_class") << c.name;
      EXPECT_EQ(events[0].fields[0].value, c.error_class) << c.name;
    }
  }
}

TEST(Reporting, RedactionKeepsNothingButTheRetryHint) {
  // Fills the optional details with values that differ from the expected errors, so that any
  // detail passed through unchanged breaks the equality check.
  auto refusal = [](const char* type, std::optional<uint32_t> retry) {
    tazu_rpc::RpcError e(type, kSecret);
    e.traceback = "at policy.cc:12";
    e.request_id = "req-7";
    e.auth_reason = tazu_rpc::auth::AuthFailureReason::kExpiredCredential;
    e.retry_after_seconds = retry;
    e.error_kind = "adbc.internal";
    return e;
  };
  // The expected errors carry a fixed message in place of the policy's own, and leave traceback,
  // request id and error kind unset.
  tazu_rpc::RpcError unavailable30("AuthUnavailableError", "peer identity authentication unavailable");
  unavailable30.retry_after_seconds = 30;
  // Five seconds is the hint expected when the policy gave none.
  tazu_rpc::RpcError unavailable5 = unavailable30;
  unavailable5.retry_after_seconds = 5;
  tazu_rpc::RpcError rejected("PermissionError", "peer identity authentication rejected");
  // The input says kExpiredCredential, the expected error kInvalidCredential: the caller is not
  // told which reason the policy had.
  rejected.auth_reason = tazu_rpc::auth::AuthFailureReason::kInvalidCredential;

  struct Case {
    tazu_rpc::RpcError input;
    tazu_rpc::RpcError expected;
  };
  // Only the exact type "AuthUnavailableError" keeps its kind and hint: 30 stays 30 and no hint
  // becomes 5. Every other type here turns into the same PermissionError without a hint, even a
  // ValueError, a refusal that carried 30, or the same name in lower case with 9.
  const std::vector<Case> cases = {
      {refusal("AuthUnavailableError", 30), unavailable30},
      {refusal("AuthUnavailableError", std::nullopt), unavailable5},
      {refusal("PermissionError", std::nullopt), rejected},
      {refusal("PermissionError", 30), rejected},
      {refusal("ValueError", std::nullopt), rejected},
      {refusal("RuntimeError", 9), rejected},
      {refusal("authunavailableerror", 9), rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_policy_error(c.input), c.expected) << c.input.DebugString();
  }
}

// The two refusals differ in detail: the handshake event has the class alone, although its error
// was built with an operation text, while the stream event also names the operation.
TEST(Reporting, AdmissionRefusalWarnings) {
  logging::ScopedCapture capture;
  report_handshake_rejected(IrohAdapterError::Saturated("Iroh handshake admission"));
  report_stream_rejected(IrohAdapterError::Saturated("Iroh per-connection stream admission"));
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Iroh handshake rejected at admission boundary");
  EXPECT_EQ(events[0].level, logging::Level::kWarn);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(*events[0].field("error_class"), "saturated");
  EXPECT_EQ(events[1].message, "Iroh TAZU stream rejected at admission boundary");
  ASSERT_EQ(events[1].fields.size(), 2u);
  EXPECT_EQ(*events[1].field("error_class"), "saturated");
  EXPECT_EQ(*events[1].field("operation"), "Iroh per-connection stream admission");
}

// Feeds a running total of refusals to the reporter and checks when a line is logged, how many
// refusals it counts and when the caller is asked to look again.
TEST(Reporting, AttemptQueueRefusalsAreLoggedOncePerIntervalWithTheirCount) {
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  struct Step {
    // All refusals so far, not the new ones. The logged count is the growth since the last line: a
    // total of 9 after a line at 3 gives 6.
    uint64_t total;
    int at_ms;                        // -1: flush
    std::optional<uint64_t> refused;  // the event's count; nullopt: no event
    // When held refusals may be logged, as an offset from t0. Empty when nothing is held, so the
    // caller has no reason to wake.
    std::optional<int> look_again_ms;
  };
  // The line at 0 ms makes held refusals due at 1000. The line at 1000 ms moves that to 2000,
  // which is what the total of 10 at 1500 ms is told. The flush does not wait for it and logs 12 -
  // 9 = 3; a second flush with the same total logs nothing.
  const std::vector<Step> steps = {
      {0, 0, std::nullopt, std::nullopt},  // nothing refused yet
      {3, 0, 3, std::nullopt},             // the first refusals: at once
      {5, 200, std::nullopt, 1000},        // within the interval: held back
      {9, 900, std::nullopt, 1000},
      {9, 1000, 6, std::nullopt},             // the interval is over: all that was held
      {9, 1500, std::nullopt, std::nullopt},  // nothing new
      {10, 1500, std::nullopt, 2000},
      {12, -1, 3, std::nullopt},  // the loop's end logs the rest
      {12, -1, std::nullopt, std::nullopt},
  };
  logging::ScopedCapture capture;
  QueueRefusalReporter reporter;
  // The capture keeps events from all steps, so a new event shows as growth past this count.
  size_t seen = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Stays empty on flush steps, which matches the empty look_again_ms in their rows.
    std::optional<Clock::time_point> look_again;
    if (step.at_ms < 0) {
      reporter.flush(step.total);
    } else {
      look_again = reporter.observe(step.total, t0 + milliseconds(step.at_ms));
    }
    auto events = capture.sink().events();
    if (step.refused) {
      ASSERT_EQ(events.size(), seen + 1) << "step " << i;
      const auto& e = events.back();
      EXPECT_EQ(e.message, "Iroh handshake rejected at admission boundary");
      EXPECT_EQ(e.level, logging::Level::kWarn);
      EXPECT_EQ(*e.field("error_class"), "saturated");
      EXPECT_EQ(*e.field("operation"), "Iroh endpoint attempt queue");
      EXPECT_EQ(*e.field("refused"), std::to_string(*step.refused)) << "step " << i;
      ++seen;
    } else {
      EXPECT_EQ(events.size(), seen) << "step " << i;
    }
    std::optional<Clock::time_point> want;
    if (step.look_again_ms) want = t0 + milliseconds(*step.look_again_ms);
    EXPECT_EQ(look_again, want) << "step " << i;
  }
}

// Each combination of message, class and operation has its own ten-second interval, measured from
// its last logged line. The first event is logged at once, later ones are held and counted.
TEST(Reporting, ConnectionAndStreamEventsAreLoggedOncePerBurstOfTheirMessageClassAndOperation) {
  using std::chrono::seconds;
  const Clock::time_point t0{};
  const auto ended = [](IrohAdapterError error) {
    return TaskOutcome(IrohResult<void>(std::unexpected(error)));
  };
  // Used for connections and for streams. The reporter called sets the message, so the same
  // outcome counts in two separate bursts.
  const TaskOutcome timeout = ended(IrohAdapterError::Timeout("first Iroh TAZU stream open"));
  const TaskOutcome saturated = ended(IrohAdapterError::Saturated("Iroh connection admission"));
  enum Action { kTimeout, kSaturated, kSuccess, kHandshake, kStreamEnded, kStreamRefused, kStreamsRefused, kDue, kFlush };
  struct Logged {
    const char* message;
    const char* error_class;
    uint64_t count;
    // Null means the event must have no operation field, only the class and the count.
    const char* operation = nullptr;
  };
  const char* const kEnded = "Iroh TAZU connection ended with an error";
  const char* const kRejected = "Iroh handshake rejected at admission boundary";
  const char* const kStreamEnd = "Iroh TAZU logical stream ended with an error";
  const char* const kStreamRej = "Iroh TAZU stream rejected at admission boundary";
  const char* const kPerConnection = "Iroh per-connection stream admission";
  const char* const kServerWide = "Iroh stream admission";
  struct Step {
    Action action;
    int at_s;
    // The events this step adds, in the order they must appear. Empty means the step is silent.
    std::vector<Logged> logged;
    std::optional<int> due_s = std::nullopt;  // what flush_due answers
  };
  // Timeouts are logged at 0 and held at 1 and 3, so flush_due at 10 logs a count of 2. It answers
  // 12 because a saturated event is still held from a line at 2. The next timeout line comes at
  // 21, over ten seconds after the one at 10, and counts itself plus the one held at 15.
  const std::vector<Step> steps = {
      {kTimeout, 0, {{kEnded, "timeout", 1}}},  // the first of a burst: at once
      {kTimeout, 1, {}},
      {kSaturated, 2, {{kEnded, "saturated", 1}}},  // another class has its own burst
      {kSuccess, 2, {}},                            // a clean end is no event
      {kTimeout, 3, {}},
      {kHandshake, 3, {{kRejected, "saturated", 1}}},  // as has another message
      {kSaturated, 4, {}},
      {kDue, 9, {}, 10},
      {kDue, 10, {{kEnded, "timeout", 2}}, 12},  // the held ones, once the interval is over
      {kDue, 12, {{kEnded, "saturated", 1}}},
      {kTimeout, 15, {}},                        // within the interval of the last line
      {kTimeout, 21, {{kEnded, "timeout", 2}}},  // after it: at once, with the one held
      {kSaturated, 21, {}},
      {kDue, 21, {}, 22},
      {kFlush, 21, {{kEnded, "saturated", 1}}},  // the loop's end logs what is held
      {kFlush, 21, {}},
      {kStreamRefused, 30, {{kStreamRej, "saturated", 1, kPerConnection}}},
      {kStreamRefused, 31, {}},
      {kStreamsRefused, 31, {{kStreamRej, "saturated", 1, kServerWide}}},  // another operation
      {kStreamEnded, 32, {{kStreamEnd, "timeout", 1}}},
      {kStreamEnded, 33, {}},
      {kStreamEnded, 34, {}},
      {kDue, 41, {{kStreamRej, "saturated", 1, kPerConnection}}, 42},
      {kFlush, 41, {{kStreamEnd, "timeout", 2}}},
  };
  logging::ScopedCapture capture;
  EventBursts bursts;
  size_t seen = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    // Steps run in time order, as a serve loop would call the reporter, and several may share one
    // second.
    const Clock::time_point now = t0 + seconds(step.at_s);
    std::optional<Clock::time_point> due;
    switch (step.action) {
      case kTimeout: report_connection_result(timeout, bursts, now); break;
      case kSaturated: report_connection_result(saturated, bursts, now); break;
      case kSuccess: report_connection_result(TaskOutcome(IrohResult<void>()), bursts, now); break;
      case kHandshake:
        report_handshake_rejected(IrohAdapterError::Saturated("Iroh handshake admission"), bursts, now);
        break;
      case kStreamEnded: report_stream_result(timeout, bursts, now); break;
      case kStreamRefused:
        report_stream_rejected(IrohAdapterError::Saturated(kPerConnection), bursts, now);
        break;
      case kStreamsRefused:
        report_stream_rejected(IrohAdapterError::Saturated(kServerWide), bursts, now);
        break;
      case kDue: due = bursts.flush_due(now); break;
      case kFlush: bursts.flush(); break;
    }
    auto events = capture.sink().events();
    // Checked before the events are indexed, and also for silent steps, where the total must not
    // grow.
    ASSERT_EQ(events.size(), seen + step.logged.size());
    for (const Logged& logged : step.logged) {
      const logging::Event& e = events[seen++];
      EXPECT_EQ(e.message, logged.message);
      EXPECT_EQ(e.level, logging::Level::kWarn);
      EXPECT_EQ(e.target, "tazu_rpc_iroh.server");
      // Class and count, plus the operation for refused streams. The handshake error has an
      // operation text too, but its event must not show it.
      ASSERT_EQ(e.fields.size(), logged.operation ? 3u : 2u);
      EXPECT_EQ(*e.field("error_class"), logged.error_class);
      if (logged.operation) {
        EXPECT_EQ(*e.field("operation"), logged.operation);
      }
      EXPECT_EQ(*e.field("count"), std::to_string(logged.count));
    }
    std::optional<Clock::time_point> want;
    if (step.due_s) want = t0 + seconds(*step.due_s);
    // Only flush_due gives an answer, so the other actions have nothing to compare.
    if (step.action == kDue) {
      EXPECT_EQ(due, want);
    }
  }
}

// A peer the identity policy refused is named by its endpoint id, what the
// operator maps; a flood of fresh keys stays one burst, whose later line
// names the latest of them.
TEST(Reporting, RefusedPeersAreNamedByTheirEndpointIdWithinOneBurst) {
  using std::chrono::seconds;
  const Clock::time_point t0{};
  // The peer's id is handed over beside the policy's error, which still holds the secret text, so
  // the event can name the one without the other.
  const auto refused = [](std::string peer) {
    return TaskOutcome(IrohResult<void>(std::unexpected(IrohAdapterError::Authentication(
        tazu_rpc::RpcError("PermissionError", kSecret), std::move(peer)))));
  };
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  logging::ScopedCapture capture;
  // Reported without bursts, so the event has two fields, class and endpoint id, and no count.
  report_connection_result(refused(a));
  EventBursts bursts;
  report_connection_result(refused(a), bursts, t0);
  report_connection_result(refused(b), bursts, t0 + seconds(1));
  report_connection_result(refused(c), bursts, t0 + seconds(2));
  // The first line was at t0, so at ten seconds the two held refusals are logged. Nothing is held
  // after that, hence no next due time.
  EXPECT_FALSE(bursts.flush_due(t0 + seconds(10)).has_value());
  const auto events = capture.sink().WithMessage("Iroh TAZU connection ended with an error");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(*events[0].field("endpoint_id"), a);
  EXPECT_EQ(*events[1].field("count"), "1");
  EXPECT_EQ(*events[1].field("endpoint_id"), a);
  // Covers b and c, but only c is named; b's id appears in no event.
  EXPECT_EQ(*events[2].field("count"), "2");
  EXPECT_EQ(*events[2].field("endpoint_id"), c);
  for (const logging::Event& e : events) {
    EXPECT_EQ(*e.field("error_class"), "authentication");
    // Field values are searched one by one because the endpoint id is a value that varies from
    // line to line.
    for (const logging::Field& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tazu_rpc_iroh
