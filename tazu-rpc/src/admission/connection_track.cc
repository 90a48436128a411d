/*
 * Follows one connection's phase, byte counts and times in atomics, so they are updated without a
 * lock. Enter records phase changes, BeganRequest starts a request's clock and Moved counts bytes;
 * Enter and Moved both set the mark, the point from which progress is measured.
 */
#include "tazu_rpc/admission/connection_track.h"

namespace tazu_rpc::admission {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kHandshake: return "handshake";
    case Phase::kAwaitingRequest: return "awaiting_request";
    case Phase::kReceivingRequest: return "receiving_request";
    case Phase::kInCall: return "in_call";
    case Phase::kSendingAnswer: return "sending_answer";
    case Phase::kClosing: return "closing";
  }
  return "unknown";
}

ConnectionTrack::ConnectionTrack(Phase phase, TimePoint connected)
    : connected_at_(connected),
      phase_(phase),
      phase_since_(Ticks(connected)),
      mark_at_(Ticks(connected)),
      wait_since_(Ticks(connected)),
      last_peer_phase_(phase) {}

void ConnectionTrack::Mark(TimePoint now) {
  // The byte count goes first: a reader that acquires the new mark_at_ then sees a count at least
  // as new.
  mark_bytes_.store(moved_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  mark_at_.store(Ticks(now), std::memory_order_release);
}

void ConnectionTrack::Enter(Phase phase, TimePoint now) {
  if (phase == Phase::kSendingAnswer) answered_.store(true, std::memory_order_relaxed);
  if (phase == Phase::kAwaitingRequest || phase == Phase::kSendingAnswer || phase == Phase::kClosing) {
    head_pending_.store(false, std::memory_order_relaxed);
    expected_received_.store(kNoExpectation, std::memory_order_relaxed);
    request_since_.store(kNone, std::memory_order_release);
  }
  if (phase_.load(std::memory_order_relaxed) != phase) phase_since_.store(Ticks(now), std::memory_order_relaxed);
  // last_peer_phase_ outlives phases that do not wait on the peer: coming back to the same waiting
  // phase after one of them leaves wait_since_ where it was.
  if (WaitsOnPeer(phase) && last_peer_phase_.exchange(phase, std::memory_order_relaxed) != phase) {
    wait_since_.store(Ticks(now), std::memory_order_release);
    if (phase != Phase::kReceivingRequest) Mark(now);
  }
  phase_.store(phase, std::memory_order_release);
}

void ConnectionTrack::BeganRequest(TimePoint now, bool head) {
  int64_t none = kNone;
  // Only the first call since the clock was cleared wins; later ones leave its time and byte
  // baseline alone.
  if (request_since_.compare_exchange_strong(none, Ticks(now), std::memory_order_acq_rel)) {
    head_pending_.store(head, std::memory_order_relaxed);
    request_received_.store(received_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

void ConnectionTrack::Moved(Direction direction, uint64_t bytes, TimePoint now) {
  if (bytes == 0) return;
  (direction == Direction::kFromPeer ? received_ : sent_).fetch_add(bytes, std::memory_order_relaxed);
  const uint64_t moved = moved_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const bool turned = last_direction_.exchange(direction, std::memory_order_relaxed) != direction;
  // Bytes add up across calls until a quantum is reached, so a trickle moves the mark only once
  // per quantum; in the handshake a change of direction is enough.
  if (moved - mark_bytes_.load(std::memory_order_relaxed) >= kProgressQuantumBytes ||
      (turned && phase_.load(std::memory_order_relaxed) == Phase::kHandshake)) {
    Mark(now);
  }
}

}  // namespace tazu_rpc::admission
