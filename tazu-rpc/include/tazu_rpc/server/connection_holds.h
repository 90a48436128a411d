// What the services behind a connection transport keep open on behalf of
// one connection: a transport that must free connection slots asks whether
// an idle connection still holds anything of its own (a database session it
// opened, say) before it treats the connection as abandoned.
//
// The transport makes one per connection and hands it in with the
// connection's context; the services add a weak reference to each thing
// they open for the connection's calls, and it counts as held for as long as
// the reference can be locked. Nothing here keeps it alive. Callable from
// any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tazu_rpc::server {

class ConnectionHolds {
 public:
  void hold(std::weak_ptr<const void> held) {
    std::lock_guard lock(mu_);
    Prune();
    held_.push_back(std::move(held));
  }

  // Whether anything added is still alive.
  bool any() const {
    std::lock_guard lock(mu_);
    Prune();
    return !held_.empty();
  }

 private:
  void Prune() const {
    std::erase_if(held_, [](const std::weak_ptr<const void>& held) { return held.expired(); });
  }

  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const void>> held_;
};

}  // namespace tazu_rpc::server
