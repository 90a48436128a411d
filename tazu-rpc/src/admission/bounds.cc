/*
 * Reads the process's descriptor limit and the machine's memory, and turns such figures into the
 * number of connections a server may keep. The two bound functions use only their arguments and
 * constants, and neither returns less than 1, so a tiny limit still leaves one connection.
 */
#include "tazu_rpc/admission/bounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace tazu_rpc::admission {

uint64_t ProcessDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUnreadDescriptorLimit;
  return limit.rlim_cur == RLIM_INFINITY ? kUnlimitedDescriptors : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                    : 0;
}

uint64_t HttpConnectionBound(uint64_t descriptor_limit, uint64_t physical_memory,
                             uint64_t max_head_bytes) {
  uint64_t bound = std::min(descriptor_limit, kUnlimitedDescriptors) / 2;
  const uint64_t per_connection = 2 * max_head_bytes + kHttpConnectionOverheadBytes;
  // Zero memory means the size could not be read, and a fixed count takes its place; otherwise a
  // quarter of memory is shared out.
  const uint64_t by_memory = physical_memory > 0 ? physical_memory / 4 / per_connection
                                                 : kHttpConnectionsUnknownMemory;
  bound = std::min(bound, by_memory);
  return std::max<uint64_t>(1, bound);
}

uint64_t TcpConnectionBound(uint64_t descriptor_limit, uint64_t descriptors_per_connection) {
  const uint64_t usable =
      descriptor_limit > kTcpDescriptorReserve ? descriptor_limit - kTcpDescriptorReserve : 0;
  // A count of 0 per connection is taken as 1, which keeps the division defined.
  const uint64_t connections =
      usable / kTcpDescriptorShareDivisor / std::max<uint64_t>(descriptors_per_connection, 1);
  return std::clamp<uint64_t>(connections, 1, kMaxTcpConnections);
}

}  // namespace tazu_rpc::admission
