// The wait of a serving process and its shutdown.
//
// The main task waits for whichever comes first: SIGINT, SIGTERM or SIGHUP,
// or the end of a listener task (HTTP, TCP, peer-to-peer). Then, whatever
// ended the wait, it shuts down in this order:
//   1. cancel the shared token (the HTTP serve loop stops accepting and
//      drains, the peer-to-peer accept loop ends) and set the TCP stop flag;
//   2. close every session ("closed ADBC sessions during shutdown" {closed});
//      then say what the drain waits for and which signals end it at once:
//      "waiting for the transports to finish their calls; SIGINT, SIGTERM
//      or SIGHUP ends the process at once" (after a hang-up: "...; SIGINT
//      or SIGTERM ends ...") {transports, calls_in_flight, grace};
//   3. wait, under one deadline of the grace period, for the HTTP, TCP and
//      peer-to-peer tasks in this order, skipping one the wait consumed;
//   4. when the deadline passes first, warn "shutdown drain deadline
//      expired; detaching remaining work" {grace}, abort those tasks and
//      cancel the driver work of the calls still running, whose answers no
//      one will read: the process waits for its blocking jobs before it
//      exits, and a query would otherwise hold it past the grace period
//      ("detaching" is that: nothing still running is waited for again);
//   5. stop the session reaper;
//   6. shut the trace provider down, which flushes its spans;
//   7. the result: the provider's error, else the listener's, else success.
// When closing the sessions or a listener task fails (steps 2 and 3), that
// failure is the result at once; the tasks still running and the reaper are
// aborted, running calls cancelled and the trace provider is shut down all
// the same, so no queued span is lost.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/hosting/listener_task.h"
#include "corvane_server/hosting/process_error.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/signals.h"

namespace corvane_server::hosting {

// SIGINT, SIGTERM and SIGHUP (the terminal closing), each handled from
// Install() on for as long as this object lives. The first one starts the
// orderly shutdown. A signal after it, or after begin_ending() (the
// shutdown began, whatever began it), ends the process at once, except a
// hang-up after a hang-up (a closing terminal may send several): the line
// "second shutdown signal received; exiting at once" {signal} at warn, and
// the status 128 + the signal's number. A handler that cannot be installed
// is logged ("could not install Ctrl-C handler", "could not install SIGTERM
// handler" or "could not install SIGHUP handler" {error}, warn) and the
// other signals are still waited for.
class ShutdownSignal {
 public:
  using Installer =
      std::function<tazu_rpc::Result<tazu_rpc::runtime::SignalHandler>(int signal, std::function<void()> on_signal)>;

  // How a signal ends the process once the shutdown has begun.
  struct Ending {
    // From this call on, each of `signals` ends the process at once, also
    // once the runtime is gone (the process's: tazu_rpc EndProcessOnSignal).
    std::function<void(const std::vector<int>& signals)> hand_over;
    // Ends the process for `signal`, which reached the handlers before the
    // hand-over.
    std::function<void(int signal)> end_now;
  };

  // With the process's ending.
  static std::shared_ptr<ShutdownSignal> Install(tazu_rpc::runtime::Runtime& runtime);
  // With the caller's installer and ending; for tests.
  static std::shared_ptr<ShutdownSignal> Install(const Installer& install, Ending ending = {});

  bool arrived() const;
  // The first signal's number; 0 while none arrived.
  int first() const;
  // Calls `callback` once at the first signal (at once when one arrived).
  void on_arrival(std::function<void()> callback);
  // The shutdown has begun: hands the signals over, so that the next one
  // ends the process at once (SIGHUP only when the first was not SIGHUP).
  // Once only; every call returns the signals handed over.
  std::vector<int> begin_ending();

  // What the handlers do; also how tests raise a signal.
  void Arrive(int signal = SIGTERM);

 private:
  explicit ShutdownSignal(Ending ending) : ending_(std::move(ending)) {}
  const Ending ending_;
  mutable std::mutex mu_;
  int first_ = 0;
  bool began_ = false;
  std::vector<int> ending_signals_;
  std::vector<std::function<void()>> callbacks_;
  std::vector<tazu_rpc::runtime::SignalHandler> handlers_;
};

// "SIGINT", "SIGTERM", "SIGHUP", else "signal <number>".
std::string SignalName(int signal);

struct ListenerTasks {
  ListenerTaskPtr http;
  // Present only with the `tcp` and `iroh` sections.
  ListenerTaskPtr tcp;
  ListenerTaskPtr iroh;
};

enum class WaitBranch { kSignal, kHttp, kTcp, kIroh };

struct WaitOutcome {
  WaitBranch branch = WaitBranch::kSignal;
  // Set when a listener ended: its failure, or "<HTTP|TCP|Iroh> listener
  // exited unexpectedly" (an I/O error of kind other) when it succeeded.
  std::optional<ProcessError> listener_error;
};

// Picks the branch the wait looks at first among `count`; random by default.
using BranchPicker = std::function<size_t(size_t count)>;

// Waits for the first of the signal and the listener tasks present. When
// several have happened, the first looked at from a randomly chosen branch
// wins. A signal is logged as "shutdown signal received" {signal}.
WaitOutcome await_shutdown_or_listener_exit(ShutdownSignal& signal, const ListenerTasks& tasks,
                                            const BranchPicker& pick = {});

// Everything the shutdown acts on.
struct ShutdownPlan {
  tazu_rpc::runtime::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> tcp_stop;
  // SessionManager::close_all: how many sessions were closed.
  std::function<std::expected<uint64_t, ProcessError>()> close_all;
  ListenerTasks tasks;
  // What the wait found; its listener, if any, is not waited for again.
  WaitOutcome wait;
  std::function<void()> stop_reaper;
  // Cancels the driver work of calls still using sessions close_all took
  // out; may be empty.
  std::function<void()> cancel_running;
  // Shuts the trace provider down by the drain's deadline (none: no
  // bound); empty without trace export.
  std::function<ProcessResult(std::optional<std::chrono::steady_clock::time_point> deadline)> shutdown_tracer;
  uint64_t grace_seconds = 30;
  // The signals that end the process at once from here on
  // (ShutdownSignal::begin_ending), for the drain's line; empty: it names
  // none.
  std::vector<int> ending_signals;
  // The calls the servers are running (service::CallsInFlight); may be
  // empty, and the drain's line then leaves the count out.
  std::function<uint64_t()> calls_in_flight;
  // The clock the drain deadline is counted on.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Steps 1 to 7 of the file comment.
ProcessResult shutdown(ShutdownPlan plan);

}  // namespace corvane_server::hosting
