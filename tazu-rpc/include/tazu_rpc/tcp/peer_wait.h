// How long a connection's thread has waited on its peer, summed over every
// wait: what tells a peer that stalls, or sends its bytes in dribbles, from
// one whose bytes come as fast as the server takes them, however long the
// server's own work on them (a TLS handshake's keys, say) took.
//
// The connection's thread marks each wait for the peer's bytes (Begin, End);
// the listener loop reads the sum at any time from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tazu_rpc::tcp {

class PeerWait {
 public:
  using Clock = std::chrono::steady_clock;

  void Begin() { since_.store(Ticks(Clock::now()), std::memory_order_release); }
  void End() {
    const int64_t since = since_.exchange(0, std::memory_order_acq_rel);
    if (since != 0) total_.fetch_add(Ticks(Clock::now()) - since, std::memory_order_acq_rel);
  }

  // The waits so far, the one under way included.
  Clock::duration Total(Clock::time_point now) const {
    int64_t total = total_.load(std::memory_order_acquire);
    if (const int64_t since = since_.load(std::memory_order_acquire); since != 0 && Ticks(now) > since)
      total += Ticks(now) - since;
    return Clock::duration(total);
  }

  // Marks one wait for as long as it lives; `wait` may be null.
  class Scope {
   public:
    explicit Scope(PeerWait* wait) : wait_(wait) {
      if (wait_ != nullptr) wait_->Begin();
    }
    ~Scope() {
      if (wait_ != nullptr) wait_->End();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PeerWait* wait_;
  };

 private:
  // Ticks of the clock's epoch; 0 stands for "not waiting", which no real
  // reading of the steady clock is.
  static int64_t Ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> since_{0};
};

}  // namespace tazu_rpc::tcp
