#include "tazu_rpc/tcp/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace tazu_rpc::tcp {

TcpConnectionLimits TcpConnectionLimits::ForDescriptorLimit(uint64_t descriptors) {
  const uint64_t usable = descriptors > kDescriptorReserve ? descriptors - kDescriptorReserve : 0;
  const uint64_t connections = usable / kDescriptorShareDivisor / kDescriptorsPerConnection;
  TcpConnectionLimits limits;
  limits.max_connections = static_cast<size_t>(std::clamp<uint64_t>(connections, 1, kMaxTcpConnections));
  return limits;
}

TcpConnectionLimits TcpConnectionLimits::ForThisProcess() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ForDescriptorLimit(std::numeric_limits<uint64_t>::max());
  }
  return ForDescriptorLimit(static_cast<uint64_t>(limit.rlim_cur));
}

}  // namespace tazu_rpc::tcp
