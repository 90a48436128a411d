/*
 * Tells the lifecycle that a connection closed, moving the pointer out first so a repeated close
 * does nothing; exceptions are logged, not propagated.
 */
#include "tazu_rpc_iroh/lifecycle_guard.h"

#include "logging/log.h"
#include "tazu_rpc_iroh/reporting.h"

namespace tazu_rpc_iroh {

void ConnectionLifecycleGuard::close() {
  auto lifecycle = std::move(lifecycle_);
  if (!lifecycle) return;
  try {
    lifecycle->closed(identity_);
  } catch (...) {
    logging::Log(logging::Level::kError, kLogTarget, kLifecycleCleanupMessage);
  }
}

}  // namespace tazu_rpc_iroh
