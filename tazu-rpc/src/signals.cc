#include "tazu_rpc/signals.h"

#include <boost/asio/signal_set.hpp>
#include <mutex>

#include "logging/log.h"
#include "runtime_asio.h"

namespace tazu_rpc::runtime {

namespace detail {

struct SignalState {
  explicit SignalState(boost::asio::io_context& io) : set(io) {}
  // Guards `set`: its waits are started on I/O threads and ended by the
  // owner's thread.
  std::mutex mu;
  boost::asio::signal_set set;
  // Held while the callback runs, so that the owner's destructor waits for
  // a running call (recursive: the callback may end its own handler).
  std::recursive_mutex call_mu;
  std::function<void()> on_signal;
  bool stopped = false;
};

}  // namespace detail

namespace {

// The wait holds the state weakly: a pending wait never keeps it alive.
void Arm(const std::shared_ptr<detail::SignalState>& state) {
  state->set.async_wait(
      [weak = std::weak_ptr<detail::SignalState>(state)](const boost::system::error_code& ec, int) {
        std::shared_ptr<detail::SignalState> state = weak.lock();
        if (!state || ec) return;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          if (state->stopped) return;
          Arm(state);
        }
        std::lock_guard<std::recursive_mutex> calling(state->call_mu);
        {
          std::lock_guard<std::mutex> lock(state->mu);
          if (state->stopped) return;
        }
        try {
          state->on_signal();
        } catch (...) {
          logging::Log(logging::Level::kError, "tazu_rpc.runtime", "signal callback threw");
        }
      });
}

}  // namespace

Result<SignalHandler> SignalHandler::Install(Runtime& runtime, int signal,
                                             std::function<void()> on_signal) {
  auto state = std::make_shared<detail::SignalState>(io_context(runtime));
  state->on_signal = std::move(on_signal);
  boost::system::error_code ec;
  std::lock_guard<std::mutex> lock(state->mu);
  state->set.add(signal, ec);
  if (ec) return errors::Fail("IOError", ec.message());
  Arm(state);
  return SignalHandler(std::move(state));
}

Result<void> IgnoreSignalUntilExit(int signal) {
  // The signal layer puts the default action back when the last watcher of
  // a signal goes. A watcher that never goes keeps the process's handler in
  // place: it lives on an event loop of its own that is never run and never
  // destroyed, so what it is sent just queues (and, once the writes to the
  // wake-up pipe start failing, is dropped).
  static std::mutex mu;
  static boost::asio::io_context* idle = nullptr;
  static boost::asio::signal_set* watcher = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (watcher == nullptr) {
    idle = new boost::asio::io_context(1);
    watcher = new boost::asio::signal_set(*idle);
  }
  boost::system::error_code ec;
  watcher->add(signal, ec);
  if (ec) return errors::Fail("IOError", ec.message());
  return {};
}

SignalHandler::~SignalHandler() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->set.clear(ignored);
    state_->set.cancel(ignored);
  }
  // A call already under way finishes before the owner goes.
  std::lock_guard<std::recursive_mutex> calling(state_->call_mu);
}

}  // namespace tazu_rpc::runtime
