#include "tazu_rpc/wire/held_flush.h"

#include <utility>

namespace tazu_rpc::wire {
namespace {

thread_local HeldFlushSink* t_sink = nullptr;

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
  release_held_flush();
  lock.lock();
  return lock;
}

}  // namespace tazu_rpc::wire
