// When the clients waiting in a listen backlog began to wait, as far as its
// length, read now and then, tells: the backlog is first in, first out, so
// clients beyond the length last seen arrived since. A listener at its
// bound gives admission the first one's wait (Places::MakeRoom) and takes
// it off the backlog when it is refused, so each client waits its own time
// and no longer: one refused after its wait does not start the next one's.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "tazu_rpc/admission/rules.h"

namespace tazu_rpc::admission {

class BacklogClock {
 public:
  // The backlog holds `length` clients at `now`.
  void observe(size_t length, TimePoint now);
  // One client was taken off it.
  void taken();
  // Since when the first waits (`now` when none is known to).
  TimePoint first_since(TimePoint now) const;

 private:
  // Runs of clients that arrived together: when, how many.
  std::deque<std::pair<TimePoint, size_t>> runs_;
  size_t length_ = 0;
};

}  // namespace tazu_rpc::admission
