/*
 * Does time arithmetic at the edges of the representable range, where plain operators would
 * overflow.
 */
#include "corvane_server/runtime/time.h"

#include <limits>

namespace corvane_server::runtime {

Duration saturating_seconds(uint64_t seconds) {
  // With a 64-bit rep the quotient is 9223372036, so 9223372037 seconds already gives
  // Duration::max().
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000);
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::optional<Instant> deadline_after(Instant now, Duration timeout) {
  using Rep = Instant::duration::rep;
  if (timeout < Duration::zero()) timeout = Duration::zero();
  const auto step = std::chrono::duration_cast<Instant::duration>(timeout);
  const Rep base = now.time_since_epoch().count();
  // The step is not negative here, so only a positive base can overflow. nullopt then means the
  // deadline is too far off to represent.
  if (base > 0 && step.count() > std::numeric_limits<Rep>::max() - base) return std::nullopt;
  return now + step;
}

bool elapsed_more_than(Instant since, Instant now, Duration ttl) {
  if (now <= since) return false;
  // Time has passed at this point, so a negative ttl is exceeded. Leaving early also keeps the
  // limit below from being negative when it is cast.
  if (ttl < Duration::zero()) return true;
  // Exact even for instants far apart, where now - since would overflow.
  using Rep = Instant::duration::rep;
  // Unsigned subtraction wraps modulo 2^64: since = -5 and now = 3 give 8.
  const uint64_t elapsed = static_cast<uint64_t>(now.time_since_epoch().count()) -
                           static_cast<uint64_t>(since.time_since_epoch().count());
  const auto limit = std::chrono::duration_cast<Instant::duration>(ttl).count();
  static_assert(sizeof(Rep) == sizeof(uint64_t));
  return elapsed > static_cast<uint64_t>(limit);
}

}  // namespace corvane_server::runtime
