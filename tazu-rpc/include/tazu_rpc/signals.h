// Process signals delivered on a runtime's event loop.
//
//   auto term = SignalHandler::Install(runtime, SIGTERM, [&] { stop.cancel(); });
//   if (!term) log(term.error());
//
// While a SignalHandler lives, the process's handler for its signal stays
// installed: the signal no longer takes its default action, and each
// arrival calls the callback on one of the runtime's I/O threads (arrivals
// that come while the previous call is pending may be merged into one).
// Several handlers may watch the same signal; each is called. Destroying
// the last handler of a signal restores its default action.
//
// After the destructor returns the callback is not running and is never
// called again. A SignalHandler must not outlive its runtime.
//
// IgnoreSignalUntilExit(signal) ends the default action of `signal` for the
// rest of the process: arrivals that no handler watches are dropped, and
// destroying the last handler no longer restores the default. Call it while
// a handler is still installed to hand over with no moment in between where
// the signal would end the process.
//
// EndProcessOnSignal(signals, last_words) hands `signals` over for the rest
// of the process to a thread of its own, apart from every runtime: each
// arrival from then on runs `last_words` with the signal's number on that
// thread, then ends the process at once with status 128 + that number,
// running no destructors and no exit handlers. The handlers watching those
// signals are no longer called. It is how a process that is already winding
// down lets a second signal cut the wait short, also after its runtime is
// gone. Only the first call's `last_words` is kept.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/runtime.h"

namespace tazu_rpc::runtime {

namespace detail {
struct SignalState;
}  // namespace detail

class SignalHandler {
 public:
  // Installs the handler. Fails ("IOError" with the system's text) when the
  // signal cannot be handled (an invalid number, SIGKILL, SIGSTOP).
  static Result<SignalHandler> Install(Runtime& runtime, int signal, std::function<void()> on_signal);

  SignalHandler(SignalHandler&&) noexcept = default;
  SignalHandler& operator=(SignalHandler&&) noexcept = default;
  ~SignalHandler();

 private:
  explicit SignalHandler(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SignalState> state_;
};

// Fails like Install for a signal that cannot be handled.
Result<void> IgnoreSignalUntilExit(int signal);

// Fails like Install for a signal that cannot be handled, or with the
// system's text when the thread's pipe cannot be made; the signals before
// the failing one are handed over all the same.
Result<void> EndProcessOnSignal(const std::vector<int>& signals, std::function<void(int signal)> last_words);

}  // namespace tazu_rpc::runtime
