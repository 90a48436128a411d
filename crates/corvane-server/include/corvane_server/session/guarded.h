// A mutex-guarded value with a failed-holder mark.
//
// When an operation fails unexpectedly (an exception unwinds) while it holds
// the lock, the mark is set and never clears: every later lock() answers the
// lock's own message with ADBC_STATUS_INTERNAL instead of the value, because
// the value may have been left half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "corvane_server/session/errors.h"
#include "tazu_rpc/wire/held_flush.h"

namespace corvane_server::session {

template <typename T>
class Guarded {
 public:
  // Exclusive access to the value. Marks the owner when destroyed while an
  // exception that started after it was taken is unwinding.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : lock_(std::move(other.lock_)),
          owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(std::unique_lock<std::mutex> lock, Guarded* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  // `poisoned_message` must outlive the object (a literal).
  template <typename... Args>
  explicit Guarded(std::string_view poisoned_message, Args&&... args)
      : message_(poisoned_message), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock (passing on a serve loop's held answers first when
  // another thread holds it). A marked lock is released at once and answers
  // the lock's message with ADBC_STATUS_INTERNAL.
  Result<Lock> lock() {
    std::unique_lock<std::mutex> held = tazu_rpc::wire::lock_releasing(mu_);
    if (poisoned_.load(std::memory_order_acquire)) {
      held.unlock();
      return backend::Fail(ADBC_STATUS_INTERNAL, std::string(message_));
    }
    return Lock(std::move(held), this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  std::string_view poisoned_message() const { return message_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  std::string_view message_;
  T value_;
};

}  // namespace corvane_server::session
