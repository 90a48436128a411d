// Shared state of one pending operation: who gets to finish it, the I/O
// thread completing it or a caller cancelling it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace quic::internal {

struct OperationState {
  enum : uint8_t { kPending, kClaimed, kCancelled };
  std::atomic<uint8_t> state{kPending};

  // The I/O thread claims the operation before it consumes anything for it.
  bool TryClaim() {
    uint8_t expected = kPending;
    return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
  }
  bool TryCancel() {
    uint8_t expected = kPending;
    if (!state.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel))
      return false;
    if (on_cancel) on_cancel();
    return true;
  }
  bool cancelled() const { return state.load(std::memory_order_acquire) == kCancelled; }

  // Set before the operation is handed out; runs on the cancelling thread
  // when a cancel succeeds (to let go of what a waiter holds).
  std::function<void()> on_cancel;
};

// A completion waiting on the I/O thread, with its operation state.
template <typename Callback>
struct Waiter {
  std::shared_ptr<OperationState> op;
  Callback done;
};

}  // namespace quic::internal
