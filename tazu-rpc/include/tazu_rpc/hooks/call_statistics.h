// CallStatistics: the counters of one dispatched call, handed to the
// dispatch hook when the call ends.
#pragma once

#include <cstdint>
#include <mutex>

namespace tazu_rpc::hooks {

struct CallStatistics {
  uint64_t input_batches = 0;
  uint64_t output_batches = 0;
  uint64_t input_rows = 0;
  uint64_t output_rows = 0;
  // Not filled by any transport of this system; kept for hooks that read them.
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;

  bool operator==(const CallStatistics&) const = default;
};

// The statistics of a connection call, shared by the serve loop and the
// dispatch on one thread. Every update and the snapshot take the lock, so a
// hook never sees half an update.
class SharedCallStatistics {
 public:
  SharedCallStatistics() = default;
  explicit SharedCallStatistics(CallStatistics initial) : stats_(initial) {}

  CallStatistics snapshot() const {
    std::lock_guard lock(mu_);
    return stats_;
  }
  // Runs `update(stats)` under the lock.
  template <typename F>
  void update(F&& update) {
    std::lock_guard lock(mu_);
    update(stats_);
  }

 private:
  mutable std::mutex mu_;
  CallStatistics stats_;
};

}  // namespace tazu_rpc::hooks
