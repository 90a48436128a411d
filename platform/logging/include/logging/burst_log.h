// Events that a flood of peers would repeat for every socket or request,
// logged once per burst: the first occurrence is logged, later ones within
// the quiet period only counted, and the next logged one carries how many
// were left out ("suppressed"). Safe to share between threads.
//
//   BurstLog refused{Level::kWarn, "tazu_rpc.tcp", "connection refused"};
//   refused.Record({{"peer", address}});
//
//   KeyedBurstLog rejected{Level::kInfo, "tazu_rpc.http", "request authentication rejected"};
//   rejected.Record("JWT expired", {{"reason", "JWT expired"}});  // a burst per key
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace logging {

using BurstClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::now();
}

// When one burst of an event is logged and counted.
class BurstCounter {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(10);

  // Whether the occurrence at `now` is logged; when it is, `suppressed` is
  // how many were counted since the last logged one.
  bool Due(std::chrono::steady_clock::time_point now, uint64_t& suppressed) {
    if (logged_ && now - last_ < kQuiet) {
      ++suppressed_;
      return false;
    }
    logged_ = true;
    last_ = now;
    suppressed = std::exchange(suppressed_, 0);
    return true;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t suppressed_ = 0;
};

namespace burst_detail {

// The line a burst log writes for a burst: its fields and how many
// occurrences before it were only counted.
struct Line {
  Level level;
  std::string_view target;
  std::string_view message;

  void Emit(uint64_t suppressed, std::vector<Field> fields) const {
    if (!Enabled(level, target)) return;
    fields.push_back({"suppressed", std::to_string(suppressed)});
    logging::Emit(Event{level, std::string(target), std::string(message), std::move(fields)});
  }
};

}  // namespace burst_detail

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuiet = BurstCounter::kQuiet;

  BurstLog(Level level, std::string_view target, std::string_view message, BurstClock now = SteadyNow)
      : line_{level, target, message}, now_(std::move(now)) {}

  void Record(std::vector<Field> fields) {
    uint64_t suppressed = 0;
    {
      std::lock_guard lock(mu_);
      if (!counter_.Due(now_(), suppressed)) return;
    }
    line_.Emit(suppressed, std::move(fields));
  }

 private:
  burst_detail::Line line_;
  BurstClock now_;
  std::mutex mu_;
  BurstCounter counter_;
};

// One burst per key (a refusal's reason, say), so that a flood of one kind
// does not hide the first of another. Keys come from peers' input, so only
// the first kMaxKeys are told apart; every later key shares one burst.
class KeyedBurstLog {
 public:
  static constexpr size_t kMaxKeys = 64;

  KeyedBurstLog(Level level, std::string_view target, std::string_view message, BurstClock now = SteadyNow)
      : line_{level, target, message}, now_(std::move(now)) {}

  void Record(std::string_view key, std::vector<Field> fields) {
    uint64_t suppressed = 0;
    {
      std::lock_guard lock(mu_);
      auto found = counters_.find(key);
      if (found == counters_.end()) {
        found = counters_.size() < kMaxKeys
                    ? counters_.emplace(std::string(key), BurstCounter{}).first
                    : counters_.try_emplace(std::string(), BurstCounter{}).first;
      }
      if (!found->second.Due(now_(), suppressed)) return;
    }
    line_.Emit(suppressed, std::move(fields));
  }

 private:
  burst_detail::Line line_;
  BurstClock now_;
  std::mutex mu_;
  std::map<std::string, BurstCounter, std::less<>> counters_;
};

}  // namespace logging
