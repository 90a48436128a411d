/*
 * Derives the bound on simultaneous connections from a descriptor count, either given or this
 * process's own, leaving the other limits at their defaults.
 */
#include "tazu_rpc/tcp/connection_limits.h"

namespace tazu_rpc::tcp {

TcpConnectionLimits TcpConnectionLimits::ForDescriptorLimit(uint64_t descriptors) {
  TcpConnectionLimits limits;
  limits.max_connections =
      static_cast<size_t>(admission::TcpConnectionBound(descriptors, kDescriptorsPerConnection));
  return limits;
}

TcpConnectionLimits TcpConnectionLimits::ForThisProcess() {
  return ForDescriptorLimit(admission::ProcessDescriptorLimit());
}

}  // namespace tazu_rpc::tcp
