// The connections waiting for a connection place: their handshakes are
// done and their peers let in, and every place is taken by a unit that may
// not give way yet (a flood's connections are silent for a moment after
// their handshakes before they may be displaced).
//
// First come, first served, callers with a configured identity ahead of
// those without: only the first in line tries for a place (Places::TryJoin),
// so a newcomer that finishes its handshake just as a place comes due
// cannot take it from one that has been waiting, and peers that redial as
// fast as they are shed do not crowd out one that dials at an honest pace.
// The first in line is refused once it has waited the policy's
// refuse_after with no place had meanwhile, as a client in a listen
// backlog is; while places keep turning over, every connection gets its
// turn, however long the line.
//
// A waiting connection keeps its handshake place (as in a call: it waits
// on the server, not on its peer), so the line is never longer than the
// handshake bound.
//
// Thread-safe: each connection task waits on its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/admission/room_clock.h"
#include "tazu_rpc/admission/standing.h"

namespace tazu_rpc_iroh::detail {

class ConnectionLine {
 public:
  explicit ConnectionLine(tazu_rpc::admission::Places& connections) : connections_(connections) {}
  ConnectionLine(const ConnectionLine&) = delete;
  ConnectionLine& operator=(const ConnectionLine&) = delete;

  // What a try gave: a place, a refusal, or neither (wait, and try again
  // when woken or a little later: places come due with time, not events).
  struct Turn {
    std::optional<tazu_rpc::admission::Place> place;
    bool refused = false;
  };

  // One connection's place in line, from Join until it has a place, is
  // refused, or goes (its task ends).
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : line_(other.line_), id_(other.id_) { other.line_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // Tries for a place in `phase` with the unit's hooks, when first in
    // line; a place or a refusal ends the ticket's wait, and wakes the next
    // in line. A ticket whose wait has ended is refused. With `alongside`
    // (the connection's place in its address's share) the place shares its
    // track (Places::TryJoinAlongside), and `phase` is the track's.
    Turn Try(tazu_rpc::admission::Phase phase, tazu_rpc::admission::Places::GiveWay give_way,
             tazu_rpc::admission::Places::Refresh refresh,
             const tazu_rpc::admission::Place* alongside = nullptr);

   private:
    friend class ConnectionLine;
    Ticket(ConnectionLine* line, uint64_t id) : line_(line), id_(id) {}
    ConnectionLine* line_;
    uint64_t id_;
  };

  // Joins the line, waiting from now. `wake` is called (on another task's
  // thread, outside the line's lock) when the ticket becomes first in line.
  Ticket Join(tazu_rpc::admission::Standing standing, std::function<void()> wake);

 private:
  struct Waiter {
    uint64_t id;
    tazu_rpc::admission::Standing standing;
    tazu_rpc::admission::TimePoint since;
    std::function<void()> wake;
  };
  // Under the lock.
  Waiter* First();
  // Takes `id` out of the line; the new first's wake when the first went.
  std::function<void()> Remove(uint64_t id);

  tazu_rpc::admission::Places& connections_;
  std::mutex mu_;
  std::deque<Waiter> identified_;
  std::deque<Waiter> unidentified_;
  uint64_t next_id_ = 0;
  tazu_rpc::admission::RoomClock room_;
};

}  // namespace tazu_rpc_iroh::detail
