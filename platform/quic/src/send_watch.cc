#include "quic/send_watch.h"

#include "core.h"

namespace quic {

std::optional<std::chrono::nanoseconds> SendWatch::unacknowledged_for() const {
  const int64_t since = owed_since_.load(std::memory_order_relaxed);
  if (since == kNothingOwed) return std::nullopt;
  // Stamped by the I/O thread on the same clock; a stamp a moment newer
  // than this reading counts as no time at all.
  const int64_t now = static_cast<int64_t>(internal::Now());
  return std::chrono::nanoseconds(now > since ? now - since : 0);
}

}  // namespace quic
