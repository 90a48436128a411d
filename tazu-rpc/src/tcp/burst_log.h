// An event that a flood of peers would repeat for every socket, logged once
// per burst: the first occurrence is logged, later ones within the quiet
// period only counted, and the next logged one carries how many were left
// out ("suppressed"). Shared by the listener loop and connection threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace tazu_rpc::tcp {

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuiet = std::chrono::seconds(10);

  BurstLog(logging::Level level, std::string_view target, std::string_view message)
      : level_(level), target_(target), message_(message) {}

  void Record(std::vector<logging::Field> fields) {
    const Clock::time_point now = Clock::now();
    uint64_t suppressed = 0;
    {
      std::lock_guard lock(mu_);
      if (logged_ && now - last_ < kQuiet) {
        ++suppressed_;
        return;
      }
      logged_ = true;
      last_ = now;
      suppressed = std::exchange(suppressed_, 0);
    }
    if (!logging::Enabled(level_, target_)) return;
    fields.push_back({"suppressed", std::to_string(suppressed)});
    logging::Emit(logging::Event{level_, std::string(target_), std::string(message_), std::move(fields)});
  }

 private:
  logging::Level level_;
  std::string_view target_;
  std::string_view message_;
  std::mutex mu_;
  bool logged_ = false;
  Clock::time_point last_{};
  uint64_t suppressed_ = 0;
};

}  // namespace tazu_rpc::tcp
