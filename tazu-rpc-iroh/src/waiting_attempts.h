// The connection attempts the accept loop holds while every handshake
// place is taken, or every place of their address's share, first come,
// first served.
//
// An attempt held here costs the endpoint only what it keeps of the peer's
// first flight (its retransmissions are absorbed, not taken as new
// attempts); its handshake starts once it has a place, in the handshake
// set and in its address's share. While attempts wait, handshakes that are
// not progressing are told to give way for them (Places::MakeRoom): the
// set's for attempts whose share has room, only their own address's for
// those whose share is taken. One that progresses never is. The oldest
// attempt is refused only when it has waited the policy's refuse_after
// with no place freed or made meanwhile, as a client in a listen backlog
// is: behind peers that finish their handshakes as fast as they redial,
// every attempt gets its turn, however long the line. An address holds no
// more attempts waiting than its share has places: one more is refused at
// once, so that one address never fills the line.
//
// Only the accept loop joins the handshake places, so a place it sees free
// here is still free when the attempt it hands out takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "quic/endpoint.h"
#include "tazu_rpc/admission/address_share.h"
#include "tazu_rpc/admission/places.h"
#include "tazu_rpc/admission/room_clock.h"

namespace tazu_rpc_iroh::detail {

class WaitingAttempts {
 public:
  WaitingAttempts(tazu_rpc::admission::Places& handshakes, tazu_rpc::admission::AddressShares& shares)
      : handshakes_(handshakes), shares_(shares) {}

  // As many wait as there are places at most: the loop takes no more from
  // the endpoint meanwhile, whose own queue holds (or refuses) the rest.
  bool full() const { return attempts_.size() >= handshakes_.bound(); }
  bool empty() const { return attempts_.size() == 0; }
  size_t size() const { return attempts_.size(); }

  // Joins the line, waiting from now; false when its address has as many
  // waiting as its share holds (the attempt is then refused: dropped).
  bool push(quic::Incoming incoming);

  // Hands an attempt out with its address's share.
  using Start = std::function<void(quic::Incoming, std::shared_ptr<tazu_rpc::admission::Places>)>;
  using Hand = std::function<void(quic::Incoming)>;
  // Hands the oldest attempts whose share has room to `start` while a
  // place is free (it takes the places: Places::Join, JoinAlongside). For
  // those left, tells handshakes to give way, and hands the oldest to
  // `refuse` while it has waited its time with nothing made for it
  // (dropping an attempt refuses it); `refuse_own` likewise for an
  // address's oldest attempt whose share is taken.
  void Pass(const Start& start, const Hand& refuse, const Hand& refuse_own);

  // At shutdown: every attempt still waiting is refused at once.
  void Clear() { attempts_.clear(); }

 private:
  struct Attempt {
    quic::Incoming incoming;
    std::shared_ptr<tazu_rpc::admission::Places> share;
    tazu_rpc::admission::TimePoint since;
  };
  Attempt Take(size_t index);

  tazu_rpc::admission::Places& handshakes_;
  tazu_rpc::admission::AddressShares& shares_;
  std::deque<Attempt> attempts_;
  tazu_rpc::admission::RoomClock room_;
};

}  // namespace tazu_rpc_iroh::detail
