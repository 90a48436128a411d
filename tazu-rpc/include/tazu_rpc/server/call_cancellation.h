// CallCancellation: the signal that nobody waits for a call's answer any
// more, so that the work the call started can stop rather than run on for
// no one.
//
// A transport that can tell makes one per call and trips it when the call's
// answer can no longer reach a client: over HTTP, when the connection
// closes (the client's FIN or reset) or the request is answered with its
// time-out while the handler still runs. The handler's work subscribes an
// action for as long as it waits; the action runs once, on the thread that
// trips the signal, or at once on the subscribing thread when it has
// already tripped.
//
// While a guarded handler or stream turn runs, its context's signal is the
// calling thread's current one (Current), so that code several layers
// below the handler, which never sees the call context, can subscribe to
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tazu_rpc::server {

class CallCancellation {
 public:
  // Unsubscribes when destroyed; by then the action has run to its end or
  // will never run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class CallCancellation;
    Subscription(CallCancellation* owner, uint64_t id) : owner_(owner), id_(id) {}
    CallCancellation* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // Trips the signal and runs every subscribed action, here; later calls do
  // nothing. Actions run under the signal's lock, so they must be short and
  // take no lock that a thread holds while it subscribes or unsubscribes.
  void cancel();
  bool cancelled() const;

  // Runs `action` once the signal trips (at once, here, if it has). The
  // signal must outlive the subscription. Counts as awaited().
  [[nodiscard]] Subscription on_cancel(std::function<void()> action);

  // The same, without counting as awaited: for a wait that most often ends
  // at once, which calls awaited() only once it has lasted. Its action
  // runs however the signal trips meanwhile.
  [[nodiscard]] Subscription on_cancel_unawaited(std::function<void()> action);

  // Says that work waits on the signal: runs the hook of when_awaited, if
  // one waits, here and outside the signal's lock. Once awaited, a hook
  // given later runs at once. Nothing on a tripped signal.
  void awaited();

  // Runs `hook` once, when the signal is first awaited (at once, here, if
  // it has been), on the awaiting thread and outside the signal's lock;
  // never on a tripped signal. A transport that must watch for its
  // client's end to trip the signal watches only once some work waits on
  // it, and a call that waits on nothing, or not for long, costs it no
  // watch.
  void when_awaited(std::function<void()> hook);

  // Makes `signal` (may be null) the calling thread's current one while it
  // lives, and restores the one before.
  class Scope {
   public:
    explicit Scope(const std::shared_ptr<CallCancellation>& signal);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallCancellation* previous_;
  };
  // The calling thread's current signal, or null.
  static CallCancellation* current();

 private:
  void unsubscribe(uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool awaited_yet_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> actions_;
  std::function<void()> awaited_;
};

}  // namespace tazu_rpc::server
