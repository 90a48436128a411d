/*
 * Supplies the wall time in whole seconds, with times before the epoch read as 0, and computes
 * deadlines that cannot overflow.
 */
#include "tazu_rpc/clocks.h"

namespace tazu_rpc {

uint64_t system_wall_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // A zero or negative timeout is due at once.
  if (timeout.count() <= 0) return now;
  // Measuring the room left before adding avoids signed overflow; a timeout that fills it yields
  // the maximum time point.
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout)
    return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace tazu_rpc
