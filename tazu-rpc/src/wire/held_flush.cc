#include "tazu_rpc/wire/held_flush.h"

#include <utility>

#include "tazu_rpc/cpu_relax.h"

namespace tazu_rpc::wire {
namespace {

thread_local HeldFlushSink* t_sink = nullptr;

// About a microsecond or two of polling for a lock another thread holds.
constexpr int kLockPolls = 64;

}  // namespace

void release_held_flush() {
  if (t_sink != nullptr) (void)t_sink->release();
}

HeldFlushSink::HeldFlushSink(ByteSink& inner)
    : inner_(inner), previous_(std::exchange(t_sink, this)) {}

HeldFlushSink::~HeldFlushSink() {
  (void)release();
  t_sink = previous_;
}

std::expected<void, io::IoError> HeldFlushSink::release() {
  // Cleared first: an inner flush that itself waits (and so releases) finds
  // nothing held.
  if (!std::exchange(pending_, false)) return {};
  return inner_.Flush();
}

std::expected<size_t, io::IoError> ReleasingSource::Read(std::span<uint8_t> buffer) {
  if (inner_.buffered() == 0) {
    if (auto released = sink_.release(); !released)
      return std::unexpected(std::move(released).error());
  }
  return inner_.Read(buffer);
}

std::unique_lock<std::mutex> lock_releasing(std::mutex& mu) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // Most holders keep such a lock for a lookup: a moment's polling usually
  // takes it without sleeping, and then the held answers need not leave
  // apart from the ones still to come.
  for (int i = 0; i < kLockPolls; ++i) {
    cpu_relax();
    if (lock.try_lock()) return lock;
  }
  release_held_flush();
  lock.lock();
  return lock;
}

}  // namespace tazu_rpc::wire
