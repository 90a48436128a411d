// ConnectionLifecycleGuard: makes sure a connection whose lifecycle hook
// opened it is told that it closed, exactly once, whichever way its task
// ends (the normal end, an early failure, or being torn down).
#pragma once

#include <memory>

#include "tazu_rpc_iroh/options.h"

namespace tazu_rpc_iroh {

class ConnectionLifecycleGuard {
 public:
  // `identity` is the connection's identity as opened() left it.
  ConnectionLifecycleGuard(ConnectionIdentity identity, std::shared_ptr<IrohConnectionLifecycle> lifecycle)
      : identity_(std::move(identity)), lifecycle_(std::move(lifecycle)) {}
  ConnectionLifecycleGuard(const ConnectionLifecycleGuard&) = delete;
  ConnectionLifecycleGuard& operator=(const ConnectionLifecycleGuard&) = delete;
  ~ConnectionLifecycleGuard() { close(); }

  // Calls closed() unless it was called already. A failure escaping the
  // hook is logged as "connection lifecycle cleanup panicked" and goes no
  // further.
  void close();

 private:
  ConnectionIdentity identity_;
  std::shared_ptr<IrohConnectionLifecycle> lifecycle_;
};

}  // namespace tazu_rpc_iroh
