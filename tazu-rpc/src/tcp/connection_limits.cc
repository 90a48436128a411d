#include "tazu_rpc/tcp/connection_limits.h"

#include <sys/resource.h>

#include <limits>

namespace tazu_rpc::tcp {

TcpConnectionLimits TcpConnectionLimits::ForDescriptorLimit(uint64_t descriptors) {
  TcpConnectionLimits limits;
  limits.max_connections =
      static_cast<size_t>(admission::TcpConnectionBound(descriptors, kDescriptorsPerConnection));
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
