#include "tazu_rpc/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

namespace {

// The write end of the pipe the ending thread reads; -1 until it runs.
std::atomic<int> g_ending_fd{-1};

// Only what is safe in a signal handler: one write, errno kept.
extern "C" void HandOverToEndingThread(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  const int fd = g_ending_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, &number, 1);
    (void)written;
  }
  errno = saved;
}

// Starts the thread once; the pipe's write end is then in g_ending_fd.
Result<void> StartEndingThread(std::function<void(int)> last_words) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail("IOError", std::strerror(errno));
  // A handler must never block; arrivals beyond the first are not needed.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::thread([read_fd = fds[0], last_words = std::move(last_words)] {
    for (;;) {
      unsigned char number = 0;
      const ssize_t got = ::read(read_fd, &number, 1);
      if (got == 1) {
        if (last_words) last_words(number);
        std::_Exit(128 + number);
      }
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  g_ending_fd.store(fds[1], std::memory_order_relaxed);
  return {};
}

}  // namespace

Result<void> EndProcessOnSignal(const std::vector<int>& signals, std::function<void(int)> last_words) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_ending_fd.load(std::memory_order_relaxed) < 0) {
    TAZU_RETURN_NOT_OK(StartEndingThread(std::move(last_words)));
  }
  for (int signal : signals) {
    // A watcher that never goes first: the signal layer then never puts the
    // default action back over the handler below when a handler goes.
    TAZU_RETURN_NOT_OK(IgnoreSignalUntilExit(signal));
    struct sigaction action {};
    action.sa_handler = HandOverToEndingThread;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return errors::Fail("IOError", std::strerror(errno));
  }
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
