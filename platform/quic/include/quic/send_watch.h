// What a stream's peer has done with the bytes its send half took: whether
// it still owes acknowledgements, and for how long it has made no progress
// on them. A peer's stack acknowledges what it may receive at once, so a
// debt that lasts tells of a peer whose application does not read (its
// flow-control credit stays spent), or of one that is gone.
//
// Kept by the endpoint's I/O thread and readable from any thread (a
// server's admission looks at it while another thread waits in the
// stream's write); it outlives the stream's handles for as long as it is
// held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quic {

namespace internal {
class EndpointCore;
struct Callbacks;
}  // namespace internal

class SendWatch {
 public:
  // How long the peer has owed acknowledgements for bytes of the stream:
  // since it last acknowledged any, or since the first of them was taken
  // when nothing was owed. Nothing while it owes none, and once the stream
  // was reset, stopped or lost (nothing is owed then).
  std::optional<std::chrono::nanoseconds> unacknowledged_for() const;

 private:
  friend class internal::EndpointCore;
  friend struct internal::Callbacks;

  // The peer owes bytes from `now` on (steady-clock nanoseconds), or made
  // progress on its debt at `now`.
  void Owed(uint64_t now) { owed_since_.store(static_cast<int64_t>(now), std::memory_order_relaxed); }
  void Settled() { owed_since_.store(kNothingOwed, std::memory_order_relaxed); }

  static constexpr int64_t kNothingOwed = -1;
  std::atomic<int64_t> owed_since_{kNothingOwed};
};

}  // namespace quic
