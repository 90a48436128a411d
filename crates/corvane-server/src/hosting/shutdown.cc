#include "corvane_server/hosting/shutdown.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "corvane_server/runtime/time.h"
#include "logging/log.h"

namespace corvane_server::hosting {
namespace {

constexpr std::string_view kTarget = "corvane_server";
constexpr std::string_view kHostingTarget = "corvane_server.hosting";

using SteadyDeadline = std::chrono::steady_clock::time_point;

size_t RandomStart(size_t count) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, count - 1)(random);
}

// Woken by every event the wait looks at.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    ++generation;
    cv.notify_all();
  }
};

struct Branch {
  WaitBranch branch;
  const ListenerTask* task;  // null for the signal
  const char* label;
};

std::vector<Branch> Branches(const ListenerTasks& tasks) {
  std::vector<Branch> branches = {{WaitBranch::kSignal, nullptr, ""},
                                  {WaitBranch::kHttp, tasks.http.get(), "HTTP"}};
  if (tasks.tcp) branches.push_back({WaitBranch::kTcp, tasks.tcp.get(), "TCP"});
  if (tasks.iroh) branches.push_back({WaitBranch::kIroh, tasks.iroh.get(), "Iroh"});
  return branches;
}

const ListenerTaskPtr& TaskOf(const ListenerTasks& tasks, WaitBranch branch) {
  static const ListenerTaskPtr kNone;
  switch (branch) {
    case WaitBranch::kHttp: return tasks.http;
    case WaitBranch::kTcp: return tasks.tcp;
    case WaitBranch::kIroh: return tasks.iroh;
    case WaitBranch::kSignal: break;
  }
  return kNone;
}

// The drain's line, naming the signals that end the process at once, as
// "SIGINT, SIGTERM or SIGHUP".
std::string WaitingMessage(const std::vector<int>& ending) {
  std::string message = "waiting for the transports to finish their calls";
  if (ending.empty()) return message;
  message += "; ";
  for (size_t i = 0; i < ending.size(); ++i) {
    if (i > 0) message += i + 1 == ending.size() ? " or " : ", ";
    message += SignalName(ending[i]);
  }
  return message + " ends the process at once";
}

// Said on the way out, by whichever way the second signal came.
void LastWords(int signal) {
  logging::Log(logging::Level::kWarn, kTarget, "second shutdown signal received; exiting at once",
               {{"signal", SignalName(signal)}});
}

ShutdownSignal::Ending ProcessEnding() {
  return ShutdownSignal::Ending{
      .hand_over =
          [](const std::vector<int>& signals) {
            if (auto handed = tazu_rpc::runtime::EndProcessOnSignal(signals, LastWords); !handed) {
              // The shutdown still runs; later signals are absorbed by the
              // handlers that stay installed.
              logging::Log(logging::Level::kWarn, kHostingTarget,
                           "could not hand the signals over; a second signal will be ignored",
                           {{"error", handed.error().ToString()}});
            }
          },
      .end_now =
          [](int signal) {
            LastWords(signal);
            std::_Exit(128 + signal);
          },
  };
}

// The transports the drain still waits for, as the listening events name
// them ("http,tcp").
std::string Waited(const ListenerTasks& tasks, WaitBranch ended) {
  std::string names;
  for (const auto& [branch, task, name] : {std::tuple{WaitBranch::kHttp, &tasks.http, "http"},
                                           std::tuple{WaitBranch::kTcp, &tasks.tcp, "tcp"},
                                           std::tuple{WaitBranch::kIroh, &tasks.iroh, "iroh"}}) {
    if (!*task || branch == ended || (*task)->finished()) continue;
    if (!names.empty()) names += ",";
    names += name;
  }
  return names.empty() ? "none" : names;
}

void AbortAll(const ListenerTasks& tasks) {
  for (const ListenerTaskPtr* task : {&tasks.http, &tasks.tcp, &tasks.iroh}) {
    if (*task) (*task)->abort();
  }
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

std::shared_ptr<ShutdownSignal> ShutdownSignal::Install(tazu_rpc::runtime::Runtime& runtime) {
  return Install(
      [&runtime](int signal, std::function<void()> on_signal) {
        return tazu_rpc::runtime::SignalHandler::Install(runtime, signal, std::move(on_signal));
      },
      ProcessEnding());
}

std::shared_ptr<ShutdownSignal> ShutdownSignal::Install(const Installer& install, Ending ending) {
  std::shared_ptr<ShutdownSignal> signal(new ShutdownSignal(std::move(ending)));
  // SIGHUP is the terminal going away: the same orderly end as SIGTERM,
  // not the default action's abrupt one.
  const std::pair<int, const char*> kSignals[] = {{SIGINT, "could not install Ctrl-C handler"},
                                                  {SIGTERM, "could not install SIGTERM handler"},
                                                  {SIGHUP, "could not install SIGHUP handler"}};
  for (const auto& [number, warning] : kSignals) {
    // The handler holds the object weakly: the object owns the handler.
    auto handler = install(number, [weak = std::weak_ptr<ShutdownSignal>(signal), number] {
      if (auto self = weak.lock()) self->Arrive(number);
    });
    if (!handler) {
      logging::Log(logging::Level::kWarn, kHostingTarget, warning,
                   {{"error", handler.error().ToString()}});
      continue;
    }
    std::lock_guard<std::mutex> lock(signal->mu_);
    signal->handlers_.push_back(std::move(*handler));
  }
  return signal;
}

bool ShutdownSignal::arrived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_ != 0;
}

int ShutdownSignal::first() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

void ShutdownSignal::on_arrival(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_ == 0) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::vector<int> ShutdownSignal::begin_ending() {
  std::vector<int> ending = {SIGINT, SIGTERM};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (began_) return ending_signals_;
    began_ = true;
    // After a hang-up, further hang-ups stay with the handlers here, which
    // absorb them.
    if (first_ != SIGHUP) ending.push_back(SIGHUP);
    ending_signals_ = ending;
  }
  if (ending_.hand_over) ending_.hand_over(ending);
  return ending;
}

void ShutdownSignal::Arrive(int signal) {
  std::vector<std::function<void()>> callbacks;
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A closing terminal may hang up more than once (the terminal and the
    // shell each send one): those are one signal, not an operator asking
    // twice.
    if (signal == SIGHUP && first_ == SIGHUP) return;
    again = first_ != 0 || began_;
    if (first_ == 0) {
      first_ = signal;
      callbacks.swap(callbacks_);
    }
  }
  // The operator asked twice: the drain is not worth their wait.
  if (again && ending_.end_now) ending_.end_now(signal);
  for (auto& callback : callbacks) callback();
}

WaitOutcome await_shutdown_or_listener_exit(ShutdownSignal& signal, const ListenerTasks& tasks,
                                            const BranchPicker& pick) {
  const std::vector<Branch> branches = Branches(tasks);
  auto wakeup = std::make_shared<Wakeup>();
  signal.on_arrival([wakeup] { wakeup->Notify(); });
  for (const Branch& branch : branches) {
    if (branch.task) TaskOf(tasks, branch.branch)->on_finish([wakeup] { wakeup->Notify(); });
  }
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(wakeup->mu);
      seen = wakeup->generation;
    }
    const size_t start = pick ? pick(branches.size()) % branches.size() : RandomStart(branches.size());
    for (size_t i = 0; i < branches.size(); ++i) {
      const Branch& branch = branches[(start + i) % branches.size()];
      if (!branch.task) {
        if (!signal.arrived()) continue;
        logging::Log(logging::Level::kInfo, kTarget, "shutdown signal received",
                     {{"signal", SignalName(signal.first())}});
        return WaitOutcome{WaitBranch::kSignal, std::nullopt};
      }
      if (!branch.task->finished()) continue;
      ProcessResult result = TaskOf(tasks, branch.branch)->join();
      if (result) {
        result = std::unexpected(
            ProcessError::Other(std::string(branch.label) + " listener exited unexpectedly"));
      }
      return WaitOutcome{branch.branch, std::move(result).error()};
    }
    std::unique_lock<std::mutex> lock(wakeup->mu);
    wakeup->cv.wait(lock, [&] { return wakeup->generation != seen; });
  }
}

ProcessResult shutdown(ShutdownPlan plan) {
  // Stop the listeners first: nothing new arrives while sessions close.
  plan.token.cancel();
  if (plan.tcp_stop) plan.tcp_stop->store(true);

  // Stops what is still running when the run ends early; the first failure
  // stays the result, and the trace provider still flushes its spans.
  const auto grace_from_now = [&] {
    return corvane_server::runtime::deadline_after(
        plan.now(), corvane_server::runtime::saturating_seconds(plan.grace_seconds));
  };
  const auto end_early = [&](ProcessError failure, std::optional<SteadyDeadline> deadline) -> ProcessResult {
    AbortAll(plan.tasks);
    if (plan.cancel_running) plan.cancel_running();
    if (plan.stop_reaper) plan.stop_reaper();
    if (plan.shutdown_tracer) (void)plan.shutdown_tracer(deadline);
    return std::unexpected(std::move(failure));
  };

  // Close every session.
  std::expected<uint64_t, ProcessError> closed = plan.close_all();
  if (!closed) return end_early(std::move(closed).error(), grace_from_now());
  logging::Log(logging::Level::kInfo, kTarget, "closed ADBC sessions during shutdown",
               {{"closed", std::to_string(*closed)}});
  // Otherwise the operator sees nothing until the grace is over.
  std::vector<logging::Field> waiting = {{"transports", Waited(plan.tasks, plan.wait.branch)}};
  if (plan.calls_in_flight) waiting.push_back({"calls_in_flight", std::to_string(plan.calls_in_flight())});
  waiting.push_back({"grace", std::to_string(plan.grace_seconds) + "s"});
  if (logging::Enabled(logging::Level::kInfo, kTarget)) {
    logging::Emit(logging::Event{.level = logging::Level::kInfo,
                                 .target = std::string(kTarget),
                                 .message = WaitingMessage(plan.ending_signals),
                                 .fields = std::move(waiting)});
  }

  // Drain under one deadline; none when it cannot be represented.
  const std::optional<SteadyDeadline> deadline = grace_from_now();
  bool expired = false;
  for (WaitBranch branch : {WaitBranch::kHttp, WaitBranch::kTcp, WaitBranch::kIroh}) {
    const ListenerTaskPtr& task = TaskOf(plan.tasks, branch);
    if (!task || (plan.wait.branch == branch)) continue;
    std::optional<ProcessResult> result = task->join_until(deadline);
    if (!result) {
      expired = true;
      break;
    }
    if (!*result) return end_early(std::move(*result).error(), deadline);
  }

  // What the deadline left running is detached.
  if (expired) {
    logging::Log(logging::Level::kWarn, kTarget,
                 "shutdown drain deadline expired; detaching remaining work",
                 {{"grace", std::to_string(plan.grace_seconds) + "s"}});
    AbortAll(plan.tasks);
    if (plan.cancel_running) plan.cancel_running();
  }

  // The reaper, then the spans still queued; the exporter's failure beats
  // the listener's.
  if (plan.stop_reaper) plan.stop_reaper();
  // The exporter has what is left of the grace, no more: a collector that
  // does not answer must not hold the process past it.
  if (plan.shutdown_tracer) {
    if (ProcessResult flushed = plan.shutdown_tracer(deadline); !flushed) return flushed;
  }
  if (plan.wait.listener_error) return std::unexpected(std::move(*plan.wait.listener_error));
  return {};
}

}  // namespace corvane_server::hosting
