#include "corvane_server/session/core_shares.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace corvane_server::session {
namespace {

// The cores this process may run on.
size_t MachineCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::shared_ptr<CoreShares> CoreShares::Make(size_t cores, size_t share) {
  if (cores == 0) cores = MachineCores();
  if (share == 0) share = std::max<size_t>(1, cores / 2);
  return std::shared_ptr<CoreShares>(new CoreShares(cores, share));
}

std::shared_ptr<CoreShare> CoreShares::of(const std::string& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  std::weak_ptr<CoreShare>& slot = callers_[caller];
  if (auto existing = slot.lock()) return existing;
  std::shared_ptr<CoreShare> made(new CoreShare(shared_from_this(), caller));
  slot = made;
  return made;
}

size_t CoreShares::count_of(const std::string& caller, size_t CoreShare::*count) {
  std::shared_ptr<CoreShare> share;  // released after the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto found = callers_.find(caller);
  if (found == callers_.end()) return 0;
  share = found->second.lock();
  return share ? (*share).*count : 0;
}

size_t CoreShares::running(const std::string& caller) { return count_of(caller, &CoreShare::running_); }

size_t CoreShares::waiting(const std::string& caller) { return count_of(caller, &CoreShare::waiting_); }

size_t CoreShares::running_in_all() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool CoreShares::may_enter(const CoreShare& share) const {
  if (share.running_ < share_) return true;
  // Past its share: a free core, and no other caller's job waiting.
  return running_ < cores_ && waiting_ == share.waiting_;
}

void CoreShares::forget(const std::string& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = callers_.find(caller);
  // A caller's hold made anew meanwhile stays.
  if (found != callers_.end() && found->second.expired()) callers_.erase(found);
}

CoreShare::~CoreShare() { shares_->forget(caller_); }

CoreShare::Running CoreShare::enter() {
  CoreShares& shares = *shares_;
  std::unique_lock<std::mutex> lock(shares.mu_);
  if (!shares.may_enter(*this)) {
    ++waiting_;
    ++shares.waiting_;
    shares.freed_.wait(lock, [&] {
      // Counted as waiting while it looks, so that its own waiting jobs do
      // not keep it out: one of them is this one.
      return shares.may_enter(*this);
    });
    --waiting_;
    --shares.waiting_;
    // Another caller's job past its share may take a core this one no
    // longer waits for.
    if (shares.waiting_ > 0) shares.freed_.notify_all();
  }
  ++running_;
  ++shares.running_;
  return Running(this);
}

void CoreShare::leave() {
  CoreShares& shares = *shares_;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(shares.mu_);
    --running_;
    --shares.running_;
    wake = shares.waiting_ > 0;
  }
  if (wake) shares.freed_.notify_all();
}

CoreShare::Running::~Running() {
  if (share_ != nullptr) share_->leave();
}

}  // namespace corvane_server::session
