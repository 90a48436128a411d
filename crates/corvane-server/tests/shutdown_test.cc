// The wait and the shutdown of a serving process, with listener tasks the
// test ends by hand and a clock it sets.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvane_server/hosting/listener_task.h"
#include "corvane_server/hosting/shutdown.h"
#include "logging/log.h"

namespace corvane_server::hosting {
namespace {

using std::chrono::steady_clock;

// Turns a result into one string, so success and each failure can be compared with a single
// EXPECT_EQ. An error made with Message prints in quotes, for example "\"boom\"".
std::string Text(const ProcessResult& result) {
  return result ? "ok" : result.error().DebugString();
}

const ProcessError kBoom = ProcessError::Message("boom");

// A signal source whose handlers the test holds.
std::shared_ptr<ShutdownSignal> QuietSignal() {
  // Each installation is refused, so the test process keeps its own signal handling and a signal
  // arrives only when the test calls Arrive().
  return ShutdownSignal::Install(
      [](int, std::function<void()>) -> tazu_rpc::Result<tazu_rpc::runtime::SignalHandler> {
        return tazu_rpc::errors::Fail("IOError", "not in this test");
      });
}

TEST(ListenerTask, EndsOnceWithItsWorkAFailureOrTheAbort) {
  auto runtime = tazu_rpc::runtime::Runtime::New({.io_threads = 1});
  ASSERT_TRUE(runtime);
  auto ok = ListenerTask::Spawn(**runtime, "HTTP", []() -> ProcessResult { return {}; });
  auto failed = ListenerTask::Spawn(**runtime, "HTTP",
                                    []() -> ProcessResult { return std::unexpected(kBoom); });
  // An exception from the work doesn't escape the task. It becomes an error that names the task,
  // and the thrown text is not carried along.
  auto threw =
      ListenerTask::Spawn(**runtime, "TCP", []() -> ProcessResult { throw std::runtime_error("x"); });
  EXPECT_EQ(Text(ok->join()), "ok");
  EXPECT_EQ(Text(failed->join()), "\"boom\"");
  EXPECT_EQ(Text(threw->join()), "\"TCP task panicked\"");

  std::atomic<int> stops{0};
  auto manual = ListenerTask::Manual("Iroh", [&] { ++stops; });
  // With a deadline of now this is a poll: an empty answer means that the task hasn't ended.
  EXPECT_EQ(manual->join_until(steady_clock::now()), std::nullopt);
  manual->abort();
  manual->abort();
  // Too late to matter, as the abort has already fixed the result. The stop callback also ran just
  // once for the two aborts.
  manual->finish({});
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(Text(manual->join()), "\"Iroh task was aborted\"");
  // A work that ends with success because the abort stopped it (before
  // abort() itself records) still ends the task as aborted.
  std::shared_ptr<ListenerTask> quick;
  // The pointer is declared before it is assigned because the callback refers to it. The callback
  // calls finish() from inside abort(), so abort() must not hold a lock there that finish() needs.
  quick = ListenerTask::Manual("HTTP", [&] { quick->finish({}); });
  quick->abort();
  EXPECT_EQ(Text(quick->join()), "\"HTTP task was aborted\"");
  // Aborting a task that has ended does nothing.
  ok->abort();
  EXPECT_EQ(Text(ok->join()), "ok");
}

TEST(ShutdownWait, EachBranchAndWhatItRecords) {
  // One scenario: what has already happened when the wait begins, which listeners exist, and the
  // branch and error expected from it.
  struct Row {
    const char* name;
    // Which of signal, HTTP, TCP, Iroh have happened, and how the tasks ended.
    bool signal;
    // The outer optional says whether the task has ended, the inner result how. Empty means still
    // running, while an empty ProcessResult means ended with success.
    std::optional<ProcessResult> http, tcp, iroh;
    bool with_tcp, with_iroh;
    WaitBranch branch;
    std::string listener_error;
  };
  // A listener that returns without an error is still a failure for the process: the wait supplies
  // an "exited unexpectedly" error. An error from the listener itself is passed on as it is.
  const Row rows[] = {
      {"signal", true, {}, {}, {}, true, true, WaitBranch::kSignal, ""},
      {"HTTP returned",
       false,
       ProcessResult{},
       {},
       {},
       false,
       false,
       WaitBranch::kHttp,
       "IoError { kind: Other, message: \"HTTP listener exited unexpectedly\" }"},
      {"HTTP failed", false, std::unexpected(kBoom), {}, {}, false, false, WaitBranch::kHttp, "\"boom\""},
      {"TCP returned",
       false,
       {},
       ProcessResult{},
       {},
       true,
       false,
       WaitBranch::kTcp,
       "IoError { kind: Other, message: \"TCP listener exited unexpectedly\" }"},
      {"Iroh returned",
       false,
       {},
       {},
       ProcessResult{},
       true,
       true,
       WaitBranch::kIroh,
       "IoError { kind: Other, message: \"Iroh listener exited unexpectedly\" }"},
      // An absent listener's branch is never taken.
      {"TCP absent", true, {}, ProcessResult{}, {}, false, false, WaitBranch::kSignal, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so the log count below covers this row alone.
    logging::ScopedCapture capture;
    auto signal = QuietSignal();
    ListenerTasks tasks{ListenerTask::Manual("HTTP"), ListenerTask::Manual("TCP"),
                        ListenerTask::Manual("Iroh")};
    if (row.signal) signal->Arrive();
    if (row.http) tasks.http->finish(*row.http);
    if (row.tcp) tasks.tcp->finish(*row.tcp);
    if (row.iroh) tasks.iroh->finish(*row.iroh);
    // Dropped after finish(), so the "TCP absent" row has a task that did end but is no longer in
    // the set, and the signal must win.
    if (!row.with_tcp) tasks.tcp.reset();
    if (!row.with_iroh) tasks.iroh.reset();
    // The last argument picks the branch that is looked at first. A constant 0 makes the rows
    // repeatable.
    const WaitOutcome outcome =
        await_shutdown_or_listener_exit(*signal, tasks, [](size_t) { return 0; });
    EXPECT_EQ(outcome.branch, row.branch);
    // The signal branch leaves listener_error empty, which the rows write as an empty string.
    EXPECT_EQ(outcome.listener_error ? outcome.listener_error->DebugString() : "", row.listener_error);
    EXPECT_EQ(capture.sink().WithMessage("shutdown signal received").size(), row.signal ? 1u : 0u);
  }
}

TEST(ShutdownWait, WakesForWhatHappensLaterAndStartsAnywhere) {
  auto signal = QuietSignal();
  ListenerTasks tasks{ListenerTask::Manual("HTTP"), ListenerTask::Manual("TCP"), nullptr};
  // The thread may finish the task before the wait starts or during it; the outcome is the same
  // either way, so the test needs no further synchronisation.
  std::thread later([&] { tasks.tcp->finish(std::unexpected(kBoom)); });
  // No start is passed here. TCP is the only thing that can be ready, so the choice makes no
  // difference.
  EXPECT_EQ(await_shutdown_or_listener_exit(*signal, tasks).branch, WaitBranch::kTcp);
  later.join();

  // With everything at once, the start decides: signal, HTTP, TCP.
  signal->Arrive();
  tasks.http->finish({});
  // The TCP task is still finished from the first half, so three branches are ready at once. A
  // start of 1, for example, must give HTTP even though the signal has arrived.
  for (size_t start : {0u, 1u, 2u}) {
    const WaitBranch expected[] = {WaitBranch::kSignal, WaitBranch::kHttp, WaitBranch::kTcp};
    EXPECT_EQ(await_shutdown_or_listener_exit(*signal, tasks, [&](size_t) { return start; }).branch,
              expected[start]);
  }
}

TEST(ShutdownSignal, AHandlerThatCannotBeInstalledIsLoggedAndTheOtherServes) {
  logging::ScopedCapture capture;
  std::vector<int> installed;
  std::function<void()> term;
  auto signal = ShutdownSignal::Install(
      [&](int number, std::function<void()> on_signal) -> tazu_rpc::Result<tazu_rpc::runtime::SignalHandler> {
        // Recorded before the refusal, so the list shows each attempt, including those after the
        // first failure.
        installed.push_back(number);
        if (number == SIGTERM) term = on_signal;
        return tazu_rpc::errors::Fail("IOError", "refused " + std::to_string(number));
      });
  // One refusal doesn't stop the others from being tried, and the order is fixed. The log events
  // below follow the same order.
  EXPECT_EQ(installed, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
  const auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "could not install Ctrl-C handler");
  // SIGINT is number 2, which is how the refusal's text ends.
  EXPECT_EQ(*events[0].field("error"), "IOError: refused 2");
  EXPECT_EQ(events[1].message, "could not install SIGTERM handler");
  EXPECT_EQ(events[2].message, "could not install SIGHUP handler");
  EXPECT_EQ(events[0].level, logging::Level::kWarn);
  EXPECT_EQ(events[0].target, "corvane_server.hosting");
  // Failing to install a handler is only a warning and must not look like a signal that arrived.
  EXPECT_FALSE(signal->arrived());
}

// The first signal starts the shutdown; one after it, or after the shutdown
// began for another reason, ends the process (here: is recorded), except
// hang-ups after a hang-up: a closing terminal sends more than one. The
// signals are handed over once, when the shutdown begins.
TEST(ShutdownSignal, ASignalAfterTheFirstOrOnceTheShutdownBeganEndsTheProcess) {
  // `arrivals` are delivered in order. `ended` lists the signals that would have ended the
  // process, and `handed` those given over when the shutdown begins.
  struct Row {
    const char* name;
    std::vector<int> arrivals;
    bool began_first;
    int first;
    std::vector<int> ended;
    std::vector<int> handed;
  };
  const std::vector<int> all = {SIGINT, SIGTERM, SIGHUP};
  // Used when the first signal was a hang-up: SIGHUP is then left out of the hand-over, so that
  // its repeats don't end the process.
  const std::vector<int> but_hang_up = {SIGINT, SIGTERM};
  // Take {SIGHUP, SIGHUP, SIGTERM}: the first starts the shutdown, the second is ignored as a
  // repeated hang-up, and the SIGTERM ends the process. If the shutdown began before any signal,
  // even a single SIGHUP ends it.
  const Row rows[] = {
      {"one signal", {SIGHUP}, false, SIGHUP, {}, but_hang_up},
      {"a second one", {SIGINT, SIGINT}, false, SIGINT, {SIGINT}, all},
      {"a second of another kind", {SIGTERM, SIGHUP}, false, SIGTERM, {SIGHUP}, all},
      {"hang-ups together", {SIGHUP, SIGHUP, SIGHUP}, false, SIGHUP, {}, but_hang_up},
      {"a termination after a hang-up", {SIGHUP, SIGHUP, SIGTERM}, false, SIGHUP, {SIGTERM}, but_hang_up},
      {"the first after a listener ended", {SIGTERM}, true, SIGTERM, {SIGTERM}, all},
      {"a hang-up after a listener ended", {SIGHUP}, true, SIGHUP, {SIGHUP}, all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int handed_over = 0;
    std::vector<int> handed;
    std::vector<int> ended;
    int callbacks = 0;
    // The signals here come from Arrive(number), and the two hooks record what would otherwise act
    // on the real process.
    auto signal = ShutdownSignal::Install(
        [](int, std::function<void()>) -> tazu_rpc::Result<tazu_rpc::runtime::SignalHandler> {
          return tazu_rpc::errors::Fail("IOError", "not in this test");
        },
        {.hand_over =
             [&](const std::vector<int>& signals) {
               ++handed_over;
               handed = signals;
             },
         .end_now = [&](int number) { ended.push_back(number); }});
    signal->on_arrival([&] { ++callbacks; });
    // Stands for a shutdown that a listener's exit started. The hand-over list is settled at this
    // call, before any signal is known, so it holds all three.
    if (row.began_first) signal->begin_ending();
    for (int number : row.arrivals) signal->Arrive(number);
    EXPECT_EQ(signal->begin_ending(), row.handed);
    // Repeating the call returns the same list and doesn't hand over again; `handed_over` below
    // stays at 1.
    EXPECT_EQ(signal->begin_ending(), row.handed);
    // The first signal is remembered even when the shutdown was already under way for another
    // reason.
    EXPECT_EQ(signal->first(), row.first);
    // The arrival callback runs for the first signal only, however many follow it.
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(ended, row.ended);
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(handed, row.handed);
  }
}

// What the shutdown did, in order.
struct Recorder {
  // Each hook of the plan appends its name here, so a test can compare the whole order at once.
  std::vector<std::string> steps;
  // When set, close_all fails with this error after recording its step.
  std::optional<ProcessError> close_error;
  std::optional<ProcessError> tracer_error;
  // When false, the plan has no tracer hook at all, as in a process without tracing.
  bool with_tracer = true;
  // The deadline the trace provider was given.
  std::optional<steady_clock::time_point> tracer_deadline;

  // Builds a plan whose hooks write into this recorder. They capture `this`, so the recorder has
  // to outlive the shutdown that runs them.
  ShutdownPlan Plan(ListenerTasks tasks, WaitOutcome wait) {
    ShutdownPlan plan;
    // The flag is shared with the close_all hook below, which reads it to learn whether the TCP
    // listener had been told to stop.
    plan.tcp_stop = std::make_shared<std::atomic<bool>>(false);
    plan.close_all = [this, flag = plan.tcp_stop,
                      token = plan.token]() -> std::expected<uint64_t, ProcessError> {
      // The suffix appears only if the token was cancelled and the TCP flag set before the
      // sessions are closed. The expected steps thus check that new work is refused first.
      steps.push_back(std::string("close_all") +
                      (token.is_cancelled() && flag->load() ? " after stop" : ""));
      if (close_error) return std::unexpected(*close_error);
      // The number of sessions closed; the test looks for this 2 in the log.
      return 2;
    };
    plan.tasks = std::move(tasks);
    plan.wait = std::move(wait);
    plan.stop_reaper = [this] { steps.push_back("reaper"); };
    plan.cancel_running = [this] { steps.push_back("cancel running"); };
    if (with_tracer) {
      plan.shutdown_tracer = [this](std::optional<steady_clock::time_point> deadline) -> ProcessResult {
        steps.push_back("tracer");
        tracer_deadline = deadline;
        if (tracer_error) return std::unexpected(*tracer_error);
        return {};
      };
    }
    // Short, so that a drain which waits for a task that never ends costs a test one second at
    // most.
    plan.grace_seconds = 1;
    return plan;
  }
};

// Makes an HTTP and a TCP task with the given ends; an empty argument leaves that task running.
// There is no Iroh listener.
ListenerTasks Tasks(std::optional<ProcessResult> http, std::optional<ProcessResult> tcp) {
  ListenerTasks tasks{ListenerTask::Manual("HTTP"), ListenerTask::Manual("TCP"), nullptr};
  if (http) tasks.http->finish(*http);
  if (tcp) tasks.tcp->finish(*tcp);
  return tasks;
}

TEST(Shutdown, StepsInOrderAndTheResult) {
  const ProcessError listener = ProcessError::Other("TCP listener exited unexpectedly");
  const ProcessError tracer = ProcessError::Message("export failed");
  // The fields up to `tracer_error` are the input. The rest is what must be seen afterwards,
  // including how each task ended.
  struct Row {
    const char* name;
    std::optional<ProcessResult> http, tcp;
    WaitOutcome wait;
    std::optional<ProcessError> close_error, tracer_error;
    std::string result;
    std::vector<std::string> steps;
    std::string http_end, tcp_end;
  };
  // The normal order, with every task ended within the grace period. The list after it adds
  // "cancel running", which comes in once the drain is cut short.
  const std::vector<std::string> all = {"close_all after stop", "reaper", "tracer"};
  const std::vector<std::string> early = {"close_all after stop", "cancel running", "reaper", "tracer"};
  // The result is picked by rank. A failure of close_all or of the drain comes first, then the
  // tracer's error, then the listener's error from the wait. Even after an early failure the
  // reaper and the tracer still get their turn.
  const Row rows[] = {
      {"signal, clean", ProcessResult{}, ProcessResult{}, {}, {}, {}, "ok", all, "ok", "ok"},
      {"listener error is the result",
       ProcessResult{},
       ProcessResult{},
       {WaitBranch::kTcp, listener},
       {},
       {},
       Text(std::unexpected(listener)),
       all,
       "ok",
       "ok"},
      {"tracer error beats the listener's",
       ProcessResult{},
       ProcessResult{},
       {WaitBranch::kTcp, listener},
       {},
       tracer,
       "\"export failed\"",
       all,
       "ok",
       "ok"},
      // The task the wait consumed is not waited for a second time.
      {"consumed task",
       std::nullopt,
       ProcessResult{},
       {WaitBranch::kHttp, listener},
       {},
       {},
       Text(std::unexpected(listener)),
       all,
       "pending",
       "ok"},
      // A failure in the drain or of close_all is the result at once, and
      // what still runs is stopped all the same.
      {"drain failure", std::unexpected(kBoom), std::nullopt, {}, {}, {}, "\"boom\"", early, "\"boom\"", "\"TCP task was aborted\""},
      {"close_all failure",
       std::nullopt,
       ProcessResult{},
       {WaitBranch::kTcp, listener},
       kBoom,
       {},
       "\"boom\"",
       early,
       "\"HTTP task was aborted\"",
       "ok"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::ScopedCapture capture;
    // The error members left empty by a row make the matching hook succeed.
    Recorder recorder{.close_error = row.close_error, .tracer_error = row.tracer_error};
    // The plan receives copies of these shared pointers, so the tasks can still be examined once
    // shutdown() has returned.
    ListenerTasks tasks = Tasks(row.http, row.tcp);
    EXPECT_EQ(Text(shutdown(recorder.Plan(tasks, row.wait))), row.result);
    EXPECT_EQ(recorder.steps, row.steps);
    // finished() is asked first because join() on a task that never ended would block the test.
    // "pending" shows that the shutdown neither waited for the task nor aborted it.
    const auto end = [](const ListenerTaskPtr& task) {
      return task->finished() ? Text(task->join()) : std::string("pending");
    };
    EXPECT_EQ(end(tasks.http), row.http_end);
    EXPECT_EQ(end(tasks.tcp), row.tcp_end);
    const auto closed = capture.sink().WithMessage("closed ADBC sessions during shutdown");
    // The count is logged only when close_all succeeded; its failure leaves no such line.
    ASSERT_EQ(closed.size(), row.close_error ? 0u : 1u);
    if (!closed.empty()) {
      EXPECT_EQ(*closed[0].field("closed"), "2");
    }
    EXPECT_TRUE(
        capture.sink().WithMessage("shutdown drain deadline expired; detaching remaining work").empty());
  }
}

TEST(Shutdown, TheDeadlineDetachesWhatIsStillRunning) {
  logging::ScopedCapture capture;
  Recorder recorder;
  // Neither task ever finishes by itself, so only the deadline can end this drain.
  ListenerTasks tasks = Tasks(std::nullopt, std::nullopt);
  ShutdownPlan plan = recorder.Plan(tasks, {});
  // The grace period has already passed on this clock.
  const steady_clock::time_point start = steady_clock::now() - std::chrono::seconds(5);
  // The clock stands still five seconds in the past. With a grace of one second the deadline is
  // four seconds gone, so the test doesn't have to wait for it.
  plan.now = [start] { return start; };
  plan.calls_in_flight = [] { return uint64_t{3}; };
  // These names go into the message checked below, joined by "or".
  plan.ending_signals = {SIGINT, SIGTERM};
  // Running out of time is not a failure of the process: the result stays "ok", and the warning
  // below is the trace it leaves.
  EXPECT_EQ(Text(shutdown(std::move(plan))), "ok");
  // Said before the drain: what it waits for, for how long, and what ends
  // the process at once meanwhile.
  const auto waiting = capture.sink().WithMessage(
      "waiting for the transports to finish their calls; SIGINT or SIGTERM ends the process at once");
  ASSERT_EQ(waiting.size(), 1u);
  // Only listeners that exist are named; the Iroh task is null here.
  EXPECT_EQ(*waiting[0].field("transports"), "http,tcp");
  EXPECT_EQ(*waiting[0].field("calls_in_flight"), "3");
  EXPECT_EQ(*waiting[0].field("grace"), "1s");
  // The running work is cancelled after the sessions are closed and before the reaper stops.
  EXPECT_EQ(recorder.steps,
            (std::vector<std::string>{"close_all after stop", "cancel running", "reaper", "tracer"}));
  // Detached tasks are aborted, so join() returns at once rather than waiting for work that goes
  // on.
  EXPECT_EQ(Text(tasks.http->join()), "\"HTTP task was aborted\"");
  EXPECT_EQ(Text(tasks.tcp->join()), "\"TCP task was aborted\"");
  const auto warned =
      capture.sink().WithMessage("shutdown drain deadline expired; detaching remaining work");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(*warned[0].field("grace"), "1s");
  // The exporter has the drain's deadline, passed already: no more time.
  EXPECT_EQ(recorder.tracer_deadline, start + std::chrono::seconds(1));

  // A grace too long to add to the clock means no deadline: the drain waits.
  Recorder patient{.with_tracer = false};
  // TCP has already ended, so the drain depends on the HTTP task alone.
  ListenerTasks slow = Tasks(std::nullopt, ProcessResult{});
  ShutdownPlan forever = patient.Plan(slow, {});
  // The seconds saturate, and adding them to the clock gives no deadline instead of wrapping round
  // to a moment in the past.
  forever.grace_seconds = UINT64_MAX;
  // With no deadline, only this thread lets the shutdown return.
  std::thread finisher([&] { slow.http->finish({}); });
  EXPECT_EQ(Text(shutdown(std::move(forever))), "ok");
  finisher.join();
  // There is no "cancel running" because the tasks ended by themselves, and no "tracer" because
  // this plan has no such hook.
  EXPECT_EQ(patient.steps, (std::vector<std::string>{"close_all after stop", "reaper"}));
}

}  // namespace
}  // namespace corvane_server::hosting
