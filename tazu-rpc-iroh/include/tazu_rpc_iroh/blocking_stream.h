// Blocking adapters over the two halves of a bidirectional QUIC stream, so
// that the synchronous serve loop, IPC reader and IPC writer can run a
// logical stream from a thread of their own.
//
// Every call is one stream operation, without buffering, and blocks the
// calling thread until the first of:
//   - the operation completes (a read that receives a single byte does);
//   - the stream's token is cancelled: "TAZU Iroh transport cancelled", kind
//     kCancelled (final: the caller gives up, never retries);
//   - the wait's bound passes: the adapter cancels the token, so every later
//     call on either half fails at once, and fails with kind kTimedOut and
//     "TAZU Iroh RPC deadline elapsed".
// A failure of the stream itself (a reset by the peer, a lost connection)
// fails with kind kOther and the stream's text.
//
// The bound of a wait is the smaller of the idle timeout and, for reads,
// the remainder of the first-request budget while the stream has not
// answered; it is measured from the start of each wait, so each call has a
// fresh idle window. A read that starts when the unanswered budget has
// already run out cancels the token and fails with kTimedOut and "TAZU Iroh
// first request deadline elapsed" without touching the stream.
//
// The adapters never finish, stop or reset the stream; the stream task does,
// through stream(). Both halves of a stream are used by one thread, one call
// at a time, and never from a thread that completions run on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quic/connection.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/wire/io.h"
#include "tazu_rpc_iroh/deadline.h"

namespace tazu_rpc_iroh {

inline constexpr std::string_view kRpcDeadlineElapsed = "TAZU Iroh RPC deadline elapsed";
inline constexpr std::string_view kFirstRequestDeadlineElapsed = "TAZU Iroh first request deadline elapsed";
inline constexpr std::string_view kTransportCancelled = "TAZU Iroh transport cancelled";

// Until when a logical stream may keep its peer waiting for the first
// response bytes. Shared by the stream's two adapters: the send side marks
// it answered with its first non-empty write, and it stays answered.
class FirstRequestBudget {
 public:
  // No deadline when `deadline` is absent (its timeout passed the clock's
  // range).
  explicit FirstRequestBudget(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  // The budget of a stream whose task starts now.
  static std::shared_ptr<FirstRequestBudget> Start(std::chrono::nanoseconds first_request_timeout,
                                                   Clock::time_point now = Clock::now()) {
    return std::make_shared<FirstRequestBudget>(DeadlineAfter(now, first_request_timeout));
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool answered() const { return answered_.load(std::memory_order_acquire); }
  void mark_answered() { answered_.store(true, std::memory_order_release); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> answered_{false};
};

class BlockingRecv final : public tazu_rpc::wire::ByteSource {
 public:
  // `idle_timeout` absent: waits are bounded only by the budget, if any.
  BlockingRecv(quic::RecvStream stream, std::optional<std::chrono::nanoseconds> idle_timeout,
               tazu_rpc::runtime::CancellationToken token,
               std::shared_ptr<FirstRequestBudget> first_request);

  // Bytes placed at the start of `buffer`, or 0 at the end of the peer's
  // stream.
  std::expected<size_t, tazu_rpc::io::IoError> Read(std::span<uint8_t> buffer) override;

  quic::RecvStream& stream() { return stream_; }

 private:
  quic::RecvStream stream_;
  std::optional<std::chrono::nanoseconds> idle_timeout_;
  tazu_rpc::runtime::CancellationToken token_;
  std::shared_ptr<FirstRequestBudget> first_request_;
};

class BlockingSend final : public tazu_rpc::wire::ByteSink {
 public:
  BlockingSend(quic::SendStream stream, std::optional<std::chrono::nanoseconds> idle_timeout,
               tazu_rpc::runtime::CancellationToken token,
               std::shared_ptr<FirstRequestBudget> first_request);

  // How many of `bytes` the stream took (at least one of a non-empty span).
  // A non-empty write answers the budget before anything else, so a write
  // that then fails has answered it too. Writes are bounded by the idle
  // timeout alone.
  std::expected<size_t, tazu_rpc::io::IoError> Write(std::span<const uint8_t> bytes) override;
  // Taken bytes are already on their way: succeeds at once unless the token
  // is cancelled, whatever credit the peer grants.
  std::expected<void, tazu_rpc::io::IoError> Flush() override;

  quic::SendStream& stream() { return stream_; }

 private:
  quic::SendStream stream_;
  std::optional<std::chrono::nanoseconds> idle_timeout_;
  tazu_rpc::runtime::CancellationToken token_;
  std::shared_ptr<FirstRequestBudget> first_request_;
};

}  // namespace tazu_rpc_iroh
