#include "tazu_rpc_iroh/blocking_stream.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace tazu_rpc_iroh {

namespace {

using tazu_rpc::io::IoError;
using tazu_rpc::io::IoErrorKind;
using tazu_rpc::runtime::CancellationToken;

std::unexpected<IoError> Failure(IoErrorKind kind, std::string_view text) {
  return std::unexpected(IoError(kind, std::string(text)));
}

std::expected<size_t, IoError> FromStream(quic::Result<size_t> result) {
  if (result) return *result;
  return Failure(IoErrorKind::kOther, result.error().message());
}

// One wait: the operation's completion, the token's cancellation and the
// bound all wake the same condition variable.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<quic::Result<size_t>> result;
  bool cancelled = false;
};

using StartOperation = std::function<quic::Operation(quic::Completion<size_t>)>;

std::expected<size_t, IoError> Wait(const CancellationToken& token,
                                    std::optional<std::chrono::nanoseconds> bound,
                                    const StartOperation& start) {
  if (token.is_cancelled()) return Failure(IoErrorKind::kCancelled, kTransportCancelled);
  auto state = std::make_shared<WaitState>();
  // Runs at once, here, when the token was cancelled meanwhile.
  tazu_rpc::runtime::CancelRegistration registration = token.on_cancel([state] {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    state->cv.notify_all();
  });
  const std::optional<Clock::time_point> deadline = bound ? DeadlineAfter(Clock::now(), *bound)
                                                          : std::nullopt;
  quic::Operation operation = start([state](quic::Result<size_t> result) {
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->cv.notify_all();
  });

  std::unique_lock lock(state->mu);
  auto settled = [&] { return state->result.has_value() || state->cancelled; };
  bool timed_out = false;
  if (deadline) {
    timed_out = !state->cv.wait_until(lock, *deadline, settled);
  } else {
    state->cv.wait(lock, settled);
  }
  if (!state->result) {
    lock.unlock();
    // The operation is withdrawn unless its completion won the race; then
    // its outcome is the call's (a read that took bytes must report them).
    if (operation.cancel()) {
      registration.reset();
      if (timed_out) {
        token.cancel();
        return Failure(IoErrorKind::kTimedOut, kRpcDeadlineElapsed);
      }
      return Failure(IoErrorKind::kCancelled, kTransportCancelled);
    }
    lock.lock();
    state->cv.wait(lock, [&] { return state->result.has_value(); });
  }
  return FromStream(std::move(*state->result));
}

}  // namespace

BlockingRecv::BlockingRecv(quic::RecvStream stream, std::optional<std::chrono::nanoseconds> idle_timeout,
                           CancellationToken token, std::shared_ptr<FirstRequestBudget> first_request)
    : stream_(std::move(stream)),
      idle_timeout_(idle_timeout),
      token_(std::move(token)),
      first_request_(std::move(first_request)) {}

std::expected<size_t, IoError> BlockingRecv::Read(std::span<uint8_t> buffer) {
  std::optional<std::chrono::nanoseconds> bound = idle_timeout_;
  if (first_request_ && !first_request_->answered() && first_request_->deadline()) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = *first_request_->deadline();
    if (deadline <= now) {
      token_.cancel();
      return Failure(IoErrorKind::kTimedOut, kFirstRequestDeadlineElapsed);
    }
    const std::chrono::nanoseconds remainder = deadline - now;
    bound = bound ? std::min(*bound, remainder) : remainder;
  }
  return Wait(token_, bound,
              [&](quic::Completion<size_t> done) { return stream_.read(buffer, std::move(done)); });
}

BlockingSend::BlockingSend(quic::SendStream stream, std::optional<std::chrono::nanoseconds> idle_timeout,
                           CancellationToken token, std::shared_ptr<FirstRequestBudget> first_request)
    : stream_(std::move(stream)),
      idle_timeout_(idle_timeout),
      token_(std::move(token)),
      first_request_(std::move(first_request)) {}

std::expected<size_t, IoError> BlockingSend::Write(std::span<const uint8_t> bytes) {
  if (!bytes.empty() && first_request_) first_request_->mark_answered();
  return Wait(token_, idle_timeout_,
              [&](quic::Completion<size_t> done) { return stream_.write(bytes, std::move(done)); });
}

std::expected<void, IoError> BlockingSend::Flush() {
  if (token_.is_cancelled()) return Failure(IoErrorKind::kCancelled, kTransportCancelled);
  if (auto flushed = stream_.flush(); !flushed) {
    return Failure(IoErrorKind::kOther, flushed.error().message());
  }
  return {};
}

}  // namespace tazu_rpc_iroh
