/*
 * Carries one call's cancellation from whoever notices it to the work that has to stop. Work
 * registers an action that cancel() runs, or that runs at once if cancellation came first;
 * destroying the returned Subscription withdraws it. A hook given to when_awaited() is put off
 * until on_cancel() shows that something waits, so its cost is paid only then. mu_ guards this
 * state, and a Scope makes one signal the current one of its thread.
 */
#include "tazu_rpc/server/call_cancellation.h"

#include <utility>

namespace tazu_rpc::server {
namespace {

thread_local CallCancellation* t_current = nullptr;

}  // namespace

CallCancellation::Subscription& CallCancellation::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->unsubscribe(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

CallCancellation::Subscription::~Subscription() {
  if (owner_) owner_->unsubscribe(id_);
}

void CallCancellation::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Run under the lock: an unsubscribing thread waits here until its action
  // is over, so the action never outlives what it refers to.
  for (auto& [id, action] : actions_) action();
  actions_.clear();
  awaited_ = nullptr;
}

bool CallCancellation::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

CallCancellation::Subscription CallCancellation::on_cancel(std::function<void()> action) {
  Subscription subscription = on_cancel_unawaited(std::move(action));
  awaited();
  return subscription;
}

CallCancellation::Subscription CallCancellation::on_cancel_unawaited(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  // Too late to store the action: it runs here on the caller's thread, with mu_ held, so it must
  // not call back into this object. The empty Subscription has nothing to withdraw.
  if (cancelled_) {
    action();
    return Subscription();
  }
  const uint64_t id = next_id_++;
  actions_.emplace(id, std::move(action));
  return Subscription(this, id);
}

void CallCancellation::awaited() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    awaited_yet_ = true;
    // Taking the hook out under the lock lets only one caller get it. It is called after the lock
    // is released because it may lead to cancel(), which takes mu_ itself.
    hook = std::exchange(awaited_, nullptr);
  }
  if (hook) hook();
}

void CallCancellation::when_awaited(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    if (!awaited_yet_) {
      awaited_ = std::move(hook);
      return;
    }
  }
  hook();
}

void CallCancellation::unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  actions_.erase(id);
}

// Scopes nest and must end in reverse order on the thread that made them. Only a raw pointer is
// kept, so the signal has to outlive the scope; a null signal hides an outer one.
CallCancellation::Scope::Scope(const std::shared_ptr<CallCancellation>& signal)
    : previous_(std::exchange(t_current, signal.get())) {}

CallCancellation::Scope::~Scope() { t_current = previous_; }

CallCancellation* CallCancellation::current() { return t_current; }

}  // namespace tazu_rpc::server
