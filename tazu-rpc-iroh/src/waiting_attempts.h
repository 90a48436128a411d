// The connection attempts the accept loop holds while every handshake
// place is taken, first come, first served.
//
// An attempt held here costs the endpoint only what it keeps of the peer's
// first flight (its retransmissions are absorbed, not taken as new
// attempts); its handshake starts once it has a place. While attempts
// wait, handshakes that are not progressing are told to give way for them
// (Places::MakeRoom); one that progresses never is. The oldest attempt is
// refused only when it has waited the policy's refuse_after with no place
// freed or made meanwhile, as a client in a listen backlog is: behind peers
// that finish their handshakes as fast as they redial, every attempt gets
// its turn, however long the line.
//
// Only the accept loop joins the handshake places, so a place it sees free
// here is still free when the attempt it hands out takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "quic/endpoint.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/admission/room_clock.h"

namespace tazu_rpc_iroh::detail {

class WaitingAttempts {
 public:
  explicit WaitingAttempts(tazu_rpc::admission::Places& handshakes) : handshakes_(handshakes) {}

  // As many wait as there are places at most: the loop takes no more from
  // the endpoint meanwhile, whose own queue holds (or refuses) the rest.
  bool full() const { return attempts_.size() >= handshakes_.bound(); }
  bool empty() const { return attempts_.empty(); }
  size_t size() const { return attempts_.size(); }

  // Joins the line, waiting from now.
  void push(quic::Incoming incoming);

  using Hand = std::function<void(quic::Incoming)>;
  // Hands the oldest attempts to `start` while a place is free (it takes
  // the place: Places::Join). For those left, tells handshakes to give way,
  // and hands the oldest to `refuse` while it has waited its time with
  // nothing made for it (dropping an attempt refuses it).
  void Pass(const Hand& start, const Hand& refuse);

  // At shutdown: every attempt still waiting is refused at once.
  void Clear() { attempts_.clear(); }

 private:
  struct Attempt {
    quic::Incoming incoming;
    tazu_rpc::admission::TimePoint since;
  };
  quic::Incoming PopFront();

  tazu_rpc::admission::Places& handshakes_;
  std::deque<Attempt> attempts_;
  tazu_rpc::admission::RoomClock room_;
};

}  // namespace tazu_rpc_iroh::detail
