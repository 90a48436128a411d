#include "tazu_rpc/hooks/access_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace tazu_rpc::access_log {

std::string random_stream_id() {
  static std::atomic<uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t time_part = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
  const uint64_t high = time_part ^ static_cast<uint64_t>(::getpid());
  const uint64_t low = counter.fetch_add(1);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, high, low);
  return std::string(buf, 32);
}

}  // namespace tazu_rpc::access_log
