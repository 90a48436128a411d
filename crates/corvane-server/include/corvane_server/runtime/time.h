// Clock and deadline helpers.
//
// Durations come from configured whole seconds and may be far larger than a
// clock can add to its present instant; every deadline is built here so that
// such a value saturates instead of wrapping around into the past.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane_server::runtime {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// `seconds` as a Duration, saturating at Duration::max().
Duration saturating_seconds(uint64_t seconds);

// `now + timeout`, or nullopt when that instant cannot be represented (the
// caller then waits without a time limit). A negative timeout is treated as 0.
std::optional<Instant> deadline_after(Instant now, Duration timeout);

// Whether more than `ttl` lies between `since` and `now` (strictly greater;
// equal is not expired). An instant `now` before `since` is never expired.
bool elapsed_more_than(Instant since, Instant now, Duration ttl);

}  // namespace corvane_server::runtime
