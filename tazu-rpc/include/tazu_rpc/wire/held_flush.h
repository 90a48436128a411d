// Held flushes: a serve thread's answers leave when the thread would
// otherwise wait, not after each answer.
//
// A serve loop writes through a HeldFlushSink. Its flushes are held back
// while the thread has work at hand (a pipelining client's next request,
// already read), and every wait of the thread passes them on first:
//   - a read that could wait for the peer (ReleasingSource: the source holds
//     no bytes the next read hands out);
//   - a sleep on anything else: a reply of another thread (runtime parkers),
//     a lock another thread holds (lock_releasing), a condition or a timer
//     (wait_releasing), or any other wait that calls release_held_flush();
//   - the sink's end.
// So no answer ever waits for a sleeping server, and the answers of
// pipelined requests leave together. The bytes are the same either way.
//
// The sink is the thread's while it lives (one per thread at a time; a
// nested one hides the outer until it ends). On any other thread, or with no
// sink, release_held_flush() does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <span>

#include "tazu_rpc/io_error.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::wire {

// Passes on the flush held back by this thread's HeldFlushSink, if any. A
// flush that fails here is not reported: the connection is cut, and the next
// read or write of it says so.
void release_held_flush();

class HeldFlushSink final : public ByteSink {
 public:
  // `inner` outlives the sink. Becomes the calling thread's sink.
  explicit HeldFlushSink(ByteSink& inner);
  // Passes a held flush on; the thread's earlier sink, if any, is its own
  // again.
  ~HeldFlushSink() override;
  HeldFlushSink(const HeldFlushSink&) = delete;
  HeldFlushSink& operator=(const HeldFlushSink&) = delete;

  std::expected<size_t, io::IoError> Write(std::span<const uint8_t> bytes) override {
    return inner_.Write(bytes);
  }
  std::expected<void, io::IoError> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    return inner_.WriteGather(pieces);
  }
  // Held until release().
  std::expected<void, io::IoError> Flush() override {
    pending_ = true;
    return {};
  }

  // Passes a held flush on to the inner sink.
  std::expected<void, io::IoError> release();

 private:
  ByteSink& inner_;
  HeldFlushSink* const previous_;
  bool pending_ = false;
};

// A source that releases `sink`'s held flush before every read that could
// wait for the peer (the inner source holds no bytes at hand). A release
// that fails is the read's error: the connection is cut either way.
class ReleasingSource final : public ByteSource {
 public:
  ReleasingSource(ByteSource& inner, HeldFlushSink& sink) : inner_(inner), sink_(sink) {}

  std::expected<size_t, io::IoError> Read(std::span<uint8_t> buffer) override;
  arrow::BufferPtr ReadShared(size_t size) override { return inner_.ReadShared(size); }
  size_t buffered() const override { return inner_.buffered(); }
  void BetweenRequests(bool between) override { inner_.BetweenRequests(between); }
  void HeadRead() override { inner_.HeadRead(); }
  void BodyAhead(uint64_t bytes) override { inner_.BodyAhead(bytes); }

 private:
  ByteSource& inner_;
  HeldFlushSink& sink_;
};

// Locks `mu`; when another thread holds it, releases this thread's held
// flush before waiting for it.
std::unique_lock<std::mutex> lock_releasing(std::mutex& mu);

// Waits on `changed` until `ready()`, releasing this thread's held flush
// (outside the lock) before the first sleep. `lock` holds the condition's
// mutex.
template <typename Ready>
void wait_releasing(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready ready) {
  if (ready()) return;
  lock.unlock();
  release_held_flush();
  lock.lock();
  changed.wait(lock, ready);
}

// The same for at most `timeout`; whether `ready()` held at the end.
template <typename Rep, typename Period, typename Ready>
bool wait_for_releasing(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                        std::chrono::duration<Rep, Period> timeout, Ready ready) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  lock.unlock();
  release_held_flush();
  lock.lock();
  return changed.wait_until(lock, deadline, ready);
}

}  // namespace tazu_rpc::wire
