// What a transport reports about one unit (a connection, or a logical
// stream): its phase, the bytes it moved, and whether it holds something
// that keeps it alive. Written by the unit's own side as things happen,
// read by admission from any thread at any time.
//
// Nothing here is inferred from the content of the bytes: the transport
// knows where a request begins and ends and says so with Enter().
//
// Cost: every method is a few relaxed atomic operations, no lock and no
// system call, so a transport may report on every read and write.
// Readings may be a moment stale with respect to each other; admission
// treats them as estimates and errs towards sparing a unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "tazu_rpc/admission/phase.h"
#include "tazu_rpc/admission/rules.h"

namespace tazu_rpc::admission {

enum class Direction : uint8_t { kFromPeer, kToPeer };

class ConnectionTrack {
 public:
  // A unit whose peer connected at `connected` (its accept, or earlier when
  // the listener held the connection back before accepting it), in `phase`
  // (kHandshake, or kAwaitingRequest for a connection with no handshake).
  ConnectionTrack(Phase phase, TimePoint connected);
  ConnectionTrack(const ConnectionTrack&) = delete;
  ConnectionTrack& operator=(const ConnectionTrack&) = delete;

  // --- Reports, from the unit's own side ---

  // The unit enters `phase` at `now`. Entering a phase that waits on the
  // peer other than the last such phase begins a new wait (wait_since),
  // and is progress when it shows that something was done: a request has
  // arrived (its answer begins), an answer has left or a handshake has
  // ended (the next request is awaited). Beginning to receive a request is
  // not: its first bytes may be a single byte, and a peer that sent one
  // just before its idle unit came due, and dripped on, would otherwise
  // have a second window without progress chained to the first, longer
  // than the wait of a client at the bound. A transport may flip between
  // kReceivingRequest and kInCall on every read of a request (waiting for
  // the peer's bytes, then working on them) without that counting, so a
  // peer dripping a request gains nothing by it. Entering kSendingAnswer
  // marks the unit as answered (it has shown it is a client that takes its
  // answers); kAwaitingRequest after that is idle.
  void Enter(Phase phase, TimePoint now);
  // `bytes` moved at `now`; sets a progress mark once kProgressQuantumBytes
  // more have moved since the last one. In a handshake, each turn of
  // direction is a mark too: its messages are small, and a round trip
  // (the peer answering the server's flight) is what its progress is.
  void Moved(Direction direction, uint64_t bytes, TimePoint now);
  // The unit holds something of its own (a session it opened, an open
  // stream): while it awaits a request it has no idle deadline and never
  // gives way. Transports set it only for a caller with a configured
  // identity: anybody may come as one without, and hold as many sessions
  // as its share allows, so such a holder idles like any unit (its
  // sessions end with its connection).
  void SetExempt(bool exempt) { exempt_.store(exempt, std::memory_order_relaxed); }
  // Request bytes wait unread in the transport's own buffers or socket: the
  // server, not the peer, is behind.
  void SetBuffered(bool buffered) { buffered_.store(buffered, std::memory_order_relaxed); }
  // The peer has owed acknowledgements of answer bytes it was sent since
  // `since` (its last acknowledgement of any, or when it came to owe
  // them), or owes none: reported by a transport that sees its peer's
  // acknowledgements apart from its own writes, so that a peer that does
  // not read its answers is known as one while its next request moves.
  void SetUnacknowledgedSince(std::optional<TimePoint> since) {
    unacknowledged_since_.store(since ? Ticks(*since) : kNone, std::memory_order_relaxed);
  }

  // The first bytes of a request have come at `now`; `head` when its head
  // (a request stream's first message) is still to come. The request lasts
  // until the unit next awaits a request, sends an answer or closes (each
  // ends it); while it lasts, a report changes nothing.
  void BeganRequest(TimePoint now, bool head);
  // The request's head has come whole.
  void HeadArrived() { head_pending_.store(false, std::memory_order_relaxed); }
  // The request that lasts has declared `bytes` more to come from its peer
  // (an HTTP body's length, a message's body): it ends no sooner than they
  // have arrived. A later declaration replaces it; the request's end
  // forgets it.
  void ExpectFromPeer(uint64_t bytes) {
    expected_received_.store(received_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }

  // --- Readings ---

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  TimePoint connected_at() const { return connected_at_; }
  TimePoint phase_since() const { return At(phase_since_); }
  // The last progress mark: what the bound judges a unit waiting on its
  // peer by.
  TimePoint last_progress() const { return At(mark_at_); }
  // When the unit's current wait on its peer began: its last change to a
  // peer-waiting phase other than the last such phase. A phase's own
  // deadline runs from this or from the last mark, whichever is later, so
  // that a request begun after a long idle wait has its whole window.
  TimePoint wait_since() const { return At(wait_since_); }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  bool answered() const { return answered_.load(std::memory_order_relaxed); }
  bool exempt() const { return exempt_.load(std::memory_order_relaxed); }
  bool buffered() const { return buffered_.load(std::memory_order_relaxed); }
  // The first byte of the request that lasts, if one does.
  std::optional<TimePoint> request_since() const {
    const int64_t ticks = request_since_.load(std::memory_order_acquire);
    if (ticks == kNone) return std::nullopt;
    return TimePoint(Duration(ticks));
  }
  bool head_pending() const { return head_pending_.load(std::memory_order_relaxed); }
  // What received() reads once the request's declared bytes are all in;
  // nothing when the request declared none.
  std::optional<uint64_t> expected_received() const {
    const uint64_t expected = expected_received_.load(std::memory_order_relaxed);
    if (expected == kNoExpectation) return std::nullopt;
    return expected;
  }
  // received() as the request that lasts began (its first bytes included).
  uint64_t received_at_request() const { return request_received_.load(std::memory_order_relaxed); }
  std::optional<TimePoint> unacknowledged_since() const {
    const int64_t ticks = unacknowledged_since_.load(std::memory_order_relaxed);
    if (ticks == kNone) return std::nullopt;
    return TimePoint(Duration(ticks));
  }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  static constexpr uint64_t kNoExpectation = std::numeric_limits<uint64_t>::max();
  static int64_t Ticks(TimePoint at) { return at.time_since_epoch().count(); }
  static TimePoint At(const std::atomic<int64_t>& ticks) {
    return TimePoint(Duration(ticks.load(std::memory_order_acquire)));
  }
  void Mark(TimePoint now);

  const TimePoint connected_at_;
  std::atomic<Phase> phase_;
  std::atomic<int64_t> phase_since_;
  std::atomic<int64_t> mark_at_;
  std::atomic<int64_t> wait_since_;
  // Bytes moved either way, and their count at the last mark.
  std::atomic<uint64_t> moved_{0};
  std::atomic<uint64_t> mark_bytes_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<Direction> last_direction_{Direction::kFromPeer};
  std::atomic<Phase> last_peer_phase_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> exempt_{false};
  std::atomic<bool> buffered_{false};
  std::atomic<int64_t> unacknowledged_since_{kNone};
  std::atomic<int64_t> request_since_{kNone};
  std::atomic<bool> head_pending_{false};
  std::atomic<uint64_t> request_received_{0};
  std::atomic<uint64_t> expected_received_{kNoExpectation};
};

}  // namespace tazu_rpc::admission
