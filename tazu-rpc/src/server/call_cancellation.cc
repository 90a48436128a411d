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
  std::function<void()> awaited;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) {
      action();
      return Subscription();
    }
    id = next_id_++;
    actions_.emplace(id, std::move(action));
    awaited = std::exchange(awaited_, nullptr);
  }
  if (awaited) awaited();
  return Subscription(this, id);
}

void CallCancellation::when_awaited(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    if (actions_.empty()) {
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

CallCancellation::Scope::Scope(const std::shared_ptr<CallCancellation>& signal)
    : previous_(std::exchange(t_current, signal.get())) {}

CallCancellation::Scope::~Scope() { t_current = previous_; }

CallCancellation* CallCancellation::current() { return t_current; }

}  // namespace tazu_rpc::server
