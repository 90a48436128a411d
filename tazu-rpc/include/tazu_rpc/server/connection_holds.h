// What the services behind a connection transport keep open on behalf of
// one connection: a transport that must free connection slots asks whether
// an idle connection still holds anything of its own (a database session it
// opened, say) before it treats the connection as abandoned.
//
// The transport makes one per connection and hands it in with the
// connection's context; the services add a weak reference to each thing
// they open for the connection's calls, and it counts as held for as long as
// the reference can be locked. Nothing here keeps it alive, except what a
// service ties to the connection's life (tied()): the transport drops the
// holds when the connection ends, and that with them. Callable from any
// thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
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

  // The peer's address as the transport knows it ("192.0.2.1:5000": the
  // address a trusted proxy asserted, else the socket's), empty when it
  // has none; what a service counts an anonymous caller of this connection
  // as, so that one peer's many connections count once.
  void set_peer_address(std::string address) {
    std::lock_guard lock(mu_);
    peer_address_ = std::move(address);
  }
  std::string peer_address() const {
    std::lock_guard lock(mu_);
    return peer_address_;
  }

  // The one T of the connection: made by `make` (a shared_ptr<T>, or null
  // when it cannot be made, and then asked again next time) on the first
  // call, the same one after, and released when the connection ends - its
  // destructor is where a service lets go of what must not outlive the
  // connection. `make` runs under this object's lock.
  template <typename T, typename Make>
  std::shared_ptr<T> tied(Make&& make) {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& slot = tied_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<T>(make());
    return std::static_pointer_cast<T>(slot);
  }

 private:
  void Prune() const {
    std::erase_if(held_, [](const std::weak_ptr<const void>& held) { return held.expired(); });
  }

  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const void>> held_;
  std::string peer_address_;
  // Declared last, released first: what it ties may still look at the rest.
  std::map<std::type_index, std::shared_ptr<void>> tied_;
};

}  // namespace tazu_rpc::server
