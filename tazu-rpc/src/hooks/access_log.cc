#include "tazu_rpc/hooks/access_log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace tazu_rpc::access_log {
namespace {

// The process id, read once (and again in a forked child) rather than with
// a system call for every stream.
std::atomic<uint64_t> process_id{0};

void ReadProcessId() {
  process_id.store(static_cast<uint64_t>(::getpid()), std::memory_order_relaxed);
}

uint64_t ProcessId() {
  static const bool ready = [] {
    ReadProcessId();
    (void)pthread_atfork(nullptr, nullptr, ReadProcessId);
    return true;
  }();
  (void)ready;
  return process_id.load(std::memory_order_relaxed);
}

}  // namespace

std::string random_stream_id() {
  static std::atomic<uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t time_part = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
  const uint64_t high = time_part ^ ProcessId();
  const uint64_t low = counter.fetch_add(1);
  // Both halves as 16 lowercase hexadecimal digits, high first.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[static_cast<size_t>(15 - i)] = kHex[(high >> (4 * i)) & 0xF];
    id[static_cast<size_t>(31 - i)] = kHex[(low >> (4 * i)) & 0xF];
  }
  return id;
}

}  // namespace tazu_rpc::access_log
