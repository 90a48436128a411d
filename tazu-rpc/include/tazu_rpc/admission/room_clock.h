// When a line of clients waiting at a bound last had room: a place handed
// to one of them, or units told to give way for them.
//
// The first in line waits for room from when it came, or from when room was
// last had, whichever is later. So behind peers that reconnect as fast as
// they are let go, a client may wait its turn longer than the refusal wait
// while room is had all along, and is served, not refused; and once no room
// comes, each client is refused after a wait of its own.
#pragma once

#include <algorithm>

#include "tazu_rpc/admission/places.h"

namespace tazu_rpc::admission {

class RoomClock {
 public:
  // A place was handed to a waiting client at `now`.
  void Had(TimePoint now) { at_ = now; }
  // What MakeRoom answered at `now`: units told, or still ending, are room
  // on its way.
  void Noted(const Verdict& verdict, TimePoint now) {
    if (verdict.gave_way > 0 || verdict.ending > 0) at_ = now;
  }
  // Since when the first in line, there since `arrived`, has waited.
  TimePoint WaitingSince(TimePoint arrived) const { return std::max(arrived, at_); }

 private:
  TimePoint at_{};
};

}  // namespace tazu_rpc::admission
