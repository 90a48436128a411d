// Parker: the wake-up of one waiting thread, without a lock.
//
// A session hands every driver call to its worker and waits for the reply, so
// each turn of a client is two wake-ups. With a mutex and condition variable
// each wake-up also costs the woken thread's re-lock, which marks the mutex
// contended and makes its next unlock a system call. A Parker is one futex
// word: unpark() of a thread that is not parked leaves a token (no system
// call) that its next park returns on at once, so no wake-up is ever lost and
// none costs more than the one futex wake.
//
// A Parker may be made to spin before it sleeps: for a bounded time the
// parked thread polls for the token, yielding the processor between polls,
// so that an unpark arriving meanwhile costs neither side a system call nor
// the sleeper a wake-up. The bound is per park and fixed when the Parker is
// made, so no peer can make a thread spin longer than that per hand-off; and
// only a few threads of the process spin at once (a quarter of the
// processors, at least one), the others sleep at once, so many idle sessions
// cost no processor time.
//
// A thread about to sleep passes on the answers that a serve loop on it
// holds back (wire::release_held_flush), so none waits for a sleeping
// server.
//
// One thread parks on a Parker at a time; any thread may unpark it. A park
// may return without an unpark (as a condition variable may): callers check
// their condition again.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "corvane_server/runtime/time.h"

namespace corvane_server::runtime {

class Parker {
 public:
  Parker() = default;
  // Polls for up to `spin` before each sleep.
  explicit Parker(Duration spin) : spin_(spin) {}

  // Wakes the thread parked here, or, when none is, makes the next park
  // return at once.
  void unpark();

  // Returns true on an unpark (consuming its token), false once `deadline`
  // has passed; nullopt waits without a limit.
  bool park_until(std::optional<Instant> deadline);
  void park() { (void)park_until(std::nullopt); }
  // park() without polling first, for a wait its thread knows to be long.
  void park_without_spin() { (void)sleep_until(std::nullopt); }

 private:
  // Takes a token that arrives within the spin bound (or before `deadline`).
  bool spin_for_token(std::optional<Instant> deadline);
  // park_until() after the spin.
  bool sleep_until(std::optional<Instant> deadline);

  static constexpr int32_t kParked = -1;
  static constexpr int32_t kEmpty = 0;
  static constexpr int32_t kNotified = 1;

  std::atomic<int32_t> state_{kEmpty};
  const Duration spin_{};
};

}  // namespace corvane_server::runtime
