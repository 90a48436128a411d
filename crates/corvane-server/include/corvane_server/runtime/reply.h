// Reply channels: how a thread that hands work to another waits for its
// outcome.
//
// A channel carries at most one outcome from its sender (held by the work,
// on the thread that does it) to its receiver (kept by the thread that
// waits). The receiver waits once, with or without a time limit, and the
// wait ends in one of three ways:
//  - the outcome arrived;
//  - the sender went away without sending (its thread ended, or the work was
//    dropped unrun);
//  - the time limit passed first.
//
// A receiver that stops waiting (it timed out, was destroyed without
// waiting, or was told from another thread to stop) gives the channel up: work that has not started can see that and
// skip itself, and an outcome sent afterwards is destroyed by the sender, on
// the sending thread, never on the receiver's. Outcomes such as a driver
// connection or a result stream may only be released where no other work on
// them runs, so this matters. An outcome that is in the slot when the wait
// ends belongs to the receiver, even if it came at the deadline.
//
// The receiver sleeps on a Parker, polling for a short while first: a reply
// sent before it sleeps costs no system call and the receiver no wake-up,
// and one sent while it sleeps costs one futex wake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "corvane_server/runtime/env.h"
#include "corvane_server/runtime/parker.h"
#include "corvane_server/runtime/time.h"

namespace corvane_server::runtime {

namespace detail {

// How long a receiver polls for the outcome before it sleeps: most driver
// calls of a small query take a few microseconds, a wake-up tens.
inline constexpr Duration kReplySpin = std::chrono::microseconds(50);

template <typename R>
struct ReplySlot {
  std::mutex mu;
  Parker receiver{kReplySpin};  // unparked after every change, outside the lock
  std::optional<R> outcome;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Mirrors receiver_gone for a sender that checks without the lock.
  std::atomic<bool> abandoned{false};
};

}  // namespace detail

// The wait ended because the sender went away without sending.
struct SenderGone {};
// The wait ended because no outcome came before the deadline.
struct TimedOut {};

// How a wait for a reply ended.
template <typename R>
using Awaited = std::variant<R, SenderGone, TimedOut>;

// The work's end of a channel. Destroying it without a send tells the
// receiver that the work went away without replying; after a send it touches
// the slot no more, so the woken receiver never meets the sender on the lock.
template <typename R>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<R>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (!slot_) return;
    {
      std::lock_guard<std::mutex> lock(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->receiver.unpark();
  }

  // Whether the receiver has given up; work that has not started checks this
  // to skip itself. Only before send().
  bool receiver_gave_up() const { return slot_->abandoned.load(std::memory_order_acquire); }

  // Stores the outcome for the receiver, or - when the receiver has already
  // given up - destroys it here, on the sending thread. At most once.
  void send(R outcome) {
    std::shared_ptr<detail::ReplySlot<R>> slot = std::move(slot_);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      if (!slot->receiver_gone) slot->outcome.emplace(std::move(outcome));
    }
    slot->receiver.unpark();
    // An outcome nobody waits for any more is still held by `outcome` and is
    // destroyed with it, here on the sending thread, outside the lock.
  }

 private:
  std::shared_ptr<detail::ReplySlot<R>> slot_;
};

// Ends a receiver's wait from another thread as if its time had passed,
// and gives the channel up: for a waiter whose own caller has gone.
template <typename R>
class ReplyWaitStop {
 public:
  explicit ReplyWaitStop(std::shared_ptr<detail::ReplySlot<R>> slot) : slot_(std::move(slot)) {}
  void operator()() const {
    {
      std::lock_guard<std::mutex> lock(slot_->mu);
      slot_->abandoned.store(true, std::memory_order_release);
      slot_->receiver_gone = true;
    }
    slot_->receiver.unpark();
  }

 private:
  std::shared_ptr<detail::ReplySlot<R>> slot_;
};

// The waiting end of a channel. One wait per channel.
template <typename R>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<R>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard<std::mutex> lock(slot_->mu);
    GiveUp(*slot_);
  }

  // What stops this receiver's wait from another thread; taken before the
  // wait.
  ReplyWaitStop<R> wait_stop() const { return ReplyWaitStop<R>(slot_); }

  // Waits until the outcome arrives or the sender goes away; never TimedOut
  // unless stopped (wait_stop).
  Awaited<R> wait() { return wait_until(nullptr, std::nullopt, std::nullopt, nullptr); }

  // The same for at most `timeout` on `env`'s clock. A timeout too large to
  // add to the present instant means waiting without a time limit.
  Awaited<R> wait_for(Duration timeout, Env& env) {
    return wait_until(&env, deadline_after(env.now(), timeout), std::nullopt, nullptr);
  }

  // wait_for, calling `lasted` once (on this thread, outside the channel's
  // lock) if the wait goes on past `after` and the deadline has not come
  // first: for what a wait that lasts must set up, and a short one need not.
  Awaited<R> wait_for(Duration timeout, Env& env, Duration after, const std::function<void()>& lasted) {
    const Instant now = env.now();
    return wait_until(&env, deadline_after(now, timeout), deadline_after(now, after), &lasted);
  }

 private:
  Awaited<R> wait_until(Env* env, std::optional<Instant> deadline, std::optional<Instant> lasted_at,
                        const std::function<void()>* lasted) {
    std::shared_ptr<detail::ReplySlot<R>> slot = std::move(slot_);
    std::unique_lock<std::mutex> lock(slot->mu);
    auto arrived = [&] {
      return slot->outcome.has_value() || slot->sender_gone || slot->receiver_gone;
    };
    if (!lasted || (lasted_at && deadline && *lasted_at >= *deadline)) lasted_at.reset();
    while (!arrived()) {
      lock.unlock();
      if (lasted_at) {
        if (!env->park_until(slot->receiver, *lasted_at)) {
          lasted_at.reset();
          (*lasted)();
        }
        lock.lock();
        continue;
      }
      const bool woken = deadline ? env->park_until(slot->receiver, *deadline)
                                  : slot->receiver.park_until(std::nullopt);
      lock.lock();
      if (!woken) break;  // the deadline passed
    }
    if (slot->outcome.has_value()) {
      Awaited<R> awaited(std::in_place_index<0>, std::move(*slot->outcome));
      slot->outcome.reset();
      return awaited;
    }
    if (slot->sender_gone) return SenderGone{};
    GiveUp(*slot);
    return TimedOut{};
  }

  // Under the slot's lock.
  static void GiveUp(detail::ReplySlot<R>& slot) {
    slot.abandoned.store(true, std::memory_order_release);
    slot.receiver_gone = true;
  }

  std::shared_ptr<detail::ReplySlot<R>> slot_;
};

template <typename R>
struct ReplyChannel {
  ReplySender<R> sender;
  ReplyReceiver<R> receiver;
};

template <typename R>
ReplyChannel<R> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<R>>();
  return ReplyChannel<R>{ReplySender<R>(slot), ReplyReceiver<R>(slot)};
}

}  // namespace corvane_server::runtime
