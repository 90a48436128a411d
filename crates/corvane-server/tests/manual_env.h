// ManualEnv: an Env whose clock moves only when the test moves it, whose
// thread starts can be made to fail by thread name, and whose temporary
// folder is the system's.
//
// A deadline passes when advance() takes the clock to it, so a test that
// expects a timeout moves the clock once the waiter is waiting
// (advance_when_waiting) instead of sleeping for the timeout.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane_server/runtime/env.h"

namespace corvane_server::testing {

class ManualEnv final : public runtime::Env {
 public:
  runtime::Instant now() override { return now_.load(); }

  // Parks without a real time limit; advance() unparks every parked waiter
  // so that it looks at the clock again.
  bool park_until(runtime::Parker& parker, runtime::Instant deadline) override {
    Waiter self{&parker, deadline};
    {
      std::lock_guard<std::mutex> registry(mu_);
      waiters_.push_back(&self);
      changed_.notify_all();
    }
    bool woken = false;
    while (now() < deadline) {
      parker.park();
      if (now() < deadline) {
        woken = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> registry(mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    }
    return woken;
  }

  std::error_code start_thread(std::string name, runtime::ThreadBody body) override {
    {
      std::lock_guard<std::mutex> registry(mu_);
      if (!failing_thread_.empty() && name == failing_thread_) {
        return std::make_error_code(std::errc::resource_unavailable_try_again);
      }
    }
    return runtime::spawn_detached(std::move(name), std::move(body));
  }

  std::filesystem::path temp_directory() override {
    return runtime::Env::Default()->temp_directory();
  }

  // Moves the clock and wakes every waiter to look at it.
  void advance(runtime::Duration by) {
    std::lock_guard<std::mutex> registry(mu_);
    now_.store(now_.load() + std::chrono::duration_cast<runtime::Instant::duration>(by));
    // A waiter registered after this looks at the new time before it parks;
    // one registered before gets the unpark (or its token).
    for (Waiter* waiter : waiters_) waiter->parker->unpark();
  }

  // Blocks until `count` waiters wait for a deadline still ahead, then
  // advances the clock by `by`.
  void advance_when_waiting(runtime::Duration by, size_t count = 1) {
    {
      std::unique_lock<std::mutex> registry(mu_);
      changed_.wait(registry, [&] {
        const runtime::Instant at = now_.load();
        return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) {
                 return w->deadline > at;
               })) >= count;
      });
    }
    advance(by);
  }

  // Thread starts of `name` fail from now on ("" : none fail).
  void fail_thread_starts_named(std::string name) {
    std::lock_guard<std::mutex> registry(mu_);
    failing_thread_ = std::move(name);
  }

 private:
  struct Waiter {
    runtime::Parker* parker;
    runtime::Instant deadline;
  };

  std::atomic<runtime::Instant> now_{runtime::SteadyClock::now()};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Waiter*> waiters_;  // guarded by mu_
  std::string failing_thread_;    // guarded by mu_
};

}  // namespace corvane_server::testing
