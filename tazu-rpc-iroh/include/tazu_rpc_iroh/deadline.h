// Deadlines on the monotonic clock.
#pragma once

#include <chrono>
#include <optional>

namespace tazu_rpc_iroh {

using Clock = std::chrono::steady_clock;

// `now + duration`, or nothing when the sum passes the clock's range: a wait
// that long has no deadline.
inline std::optional<Clock::time_point> DeadlineAfter(Clock::time_point now,
                                                      std::chrono::nanoseconds duration) {
  const auto step = std::chrono::duration_cast<Clock::duration>(duration);
  if (step > Clock::time_point::max() - now) return std::nullopt;
  return now + step;
}

}  // namespace tazu_rpc_iroh
