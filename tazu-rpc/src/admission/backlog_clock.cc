#include "tazu_rpc/admission/backlog_clock.h"

#include <algorithm>

namespace tazu_rpc::admission {

void BacklogClock::observe(size_t length, TimePoint now) {
  if (length > length_) {
    runs_.emplace_back(now, length - length_);
  } else {
    // Gone without an accept (none leaves a backlog so, but a reading may
    // lag): the oldest go first, so a refusal waits rather than comes early.
    for (size_t gone = length_ - length; gone > 0 && !runs_.empty();) {
      const size_t take = std::min(gone, runs_.front().second);
      runs_.front().second -= take;
      gone -= take;
      if (runs_.front().second == 0) runs_.pop_front();
    }
  }
  length_ = length;
}

void BacklogClock::taken() {
  if (length_ == 0) return;
  observe(length_ - 1, {});
}

TimePoint BacklogClock::first_since(TimePoint now) const {
  return runs_.empty() ? now : runs_.front().first;
}

}  // namespace tazu_rpc::admission
