// The clock readings that the HTTP transport and the sticky sessions share:
// token and session ages in whole UNIX seconds, and deadlines that cannot
// overflow however long the configured time-out.
#pragma once

#include <chrono>
#include <cstdint>

namespace tazu_rpc {

// Seconds since the UNIX epoch (0 before it).
uint64_t system_wall_clock();

// now + timeout, saturated at the clock's maximum; `now` for a timeout of
// zero or less.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::nanoseconds timeout);

}  // namespace tazu_rpc
