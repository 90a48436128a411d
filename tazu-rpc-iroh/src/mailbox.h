// A task's mailbox: every event source of one task (QUIC completions, token
// callbacks, ended child tasks) posts here, and the task's own thread takes
// the events in the order they arrived, so no source is preferred and none
// is starved. Posting never blocks, so completions may post.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tazu_rpc_iroh/deadline.h"

namespace tazu_rpc_iroh::detail {

template <typename Event>
class Mailbox {
 public:
  void post(Event event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_one();
  }

  // The oldest event, or nothing once `deadline` has passed without one
  // (absent: no deadline).
  std::optional<Event> next(const std::optional<Clock::time_point>& deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !events_.empty(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

}  // namespace tazu_rpc_iroh::detail
