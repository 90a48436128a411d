#include "corvane_server/runtime/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "tazu_rpc/cpu_relax.h"
#include "tazu_rpc/wire/held_flush.h"

namespace corvane_server::runtime {
namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "a futex word is 32 bits");

int* Word(std::atomic<int32_t>& state) { return reinterpret_cast<int*>(&state); }

// Sleeps while *word holds `expected`, until a wake or the absolute
// steady-clock instant `deadline` (CLOCK_MONOTONIC, which steady_clock reads).
void FutexWait(std::atomic<int32_t>& state, int32_t expected, std::optional<Instant> deadline) {
  timespec until{};
  const timespec* timeout = nullptr;
  if (deadline) {
    const auto since_epoch = deadline->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count());
    timeout = &until;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller back
  // to look at the state.
  (void)::syscall(SYS_futex, Word(state), FUTEX_WAIT_BITSET_PRIVATE, expected, timeout, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<int32_t>& state) {
  (void)::syscall(SYS_futex, Word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Threads spinning at once, process-wide, and how many may: with hundreds of
// sessions open, threads that poll instead of sleeping would take the
// processors from the work they wait for. A thread that finds every slot
// taken sleeps at once.
std::atomic<unsigned> spinning{0};

unsigned SpinSlots() {
  static const unsigned slots = std::max(1u, std::thread::hardware_concurrency() / 4);
  return slots;
}

// A slot for one spin, returned when the guard goes.
class SpinSlot {
 public:
  SpinSlot() {
    unsigned now = spinning.load(std::memory_order_relaxed);
    while (now < SpinSlots()) {
      if (spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
        taken_ = true;
        return;
      }
    }
  }
  ~SpinSlot() {
    if (taken_) spinning.fetch_sub(1, std::memory_order_relaxed);
  }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace

bool Parker::spin_for_token(std::optional<Instant> deadline) {
  if (spin_ <= Duration::zero()) return false;
  const SpinSlot slot;
  if (!slot.taken()) return false;
  Instant until = SteadyClock::now() + spin_;
  if (deadline) until = std::min(until, *deadline);
  while (true) {
    for (int i = 0; i < 16; ++i) {
      int32_t notified = kNotified;
      if (state_.load(std::memory_order_relaxed) == kNotified &&
          state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) {
        return true;
      }
      tazu_rpc::cpu_relax();
    }
    // A spinning thread that keeps the processor from the very thread it
    // waits for (or from anyone else's work) costs more than a sleep.
    sched_yield();
    if (SteadyClock::now() >= until) return false;
  }
}

void Parker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) FutexWakeOne(state_);
}

bool Parker::park_until(std::optional<Instant> deadline) {
  return spin_for_token(deadline) || sleep_until(deadline);
}

bool Parker::sleep_until(std::optional<Instant> deadline) {
  // The thread is about to sleep: a serve loop on it passes on the answers
  // it holds first.
  tazu_rpc::wire::release_held_flush();
  // A token left by an earlier unpark: take it and return.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return true;
  while (true) {
    FutexWait(state_, kParked, deadline);
    int32_t notified = kNotified;
    if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return true;
    if (deadline && SteadyClock::now() >= *deadline) {
      // Leaving: an unpark that raced with the deadline still counts.
      return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
    }
  }
}

}  // namespace corvane_server::runtime
