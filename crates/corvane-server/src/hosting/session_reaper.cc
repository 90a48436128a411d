#include "corvane_server/hosting/session_reaper.h"

#include <atomic>
#include <mutex>

#include "corvane_server/runtime/released_memory.h"
#include "logging/log.h"

namespace corvane_server::hosting {

struct SessionReaper::State {
  tazu_rpc::runtime::Runtime* runtime = nullptr;
  std::weak_ptr<session::SessionManager> manager;
  std::mutex mu;
  tazu_rpc::runtime::TimerHandle timer;
  bool stopped = false;
  // A reap is running; ticks meanwhile are skipped.
  std::atomic<bool> reaping{false};
  // The result batch bytes the last tick reported (touched by reaps only,
  // which never overlap).
  uint64_t reported_held = 0;

  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    timer.cancel();
  }
};

namespace {

constexpr std::string_view kTarget = "corvane_server";

void Reap(const std::shared_ptr<SessionReaper::State>& state) {
  std::shared_ptr<session::SessionManager> manager = state->manager.lock();
  if (!manager) {
    state->Stop();
    return;
  }
  auto reaped = manager->reap_expired();
  const session::ReadAheadBudgetPtr read_ahead = manager->read_ahead_budget();
  // The manager is never held between ticks.
  manager.reset();
  if (!reaped) {
    logging::Log(logging::Level::kWarn, kTarget, "could not reap expired ADBC sessions",
                 {{"error", reaped.error().ToString()}});
  } else if (*reaped > 0) {
    logging::Log(logging::Level::kInfo, kTarget, "reaped expired ADBC sessions",
                 {{"count", std::to_string(*reaped)}});
  }
  // Sessions reaped now are torn down on their own threads: what they free
  // is given back at a later tick, once they have noted it.
  const bool trimmed = corvane_server::runtime::trim_released_memory();
  const uint64_t held = read_ahead->held();
  if (trimmed || held > 0 || held != state->reported_held) {
    state->reported_held = held;
    logging::Log(logging::Level::kDebug, kTarget, "result batch memory",
                 {{"held_bytes", std::to_string(held)},
                  {"budget_bytes", std::to_string(read_ahead->limit())},
                  {"trimmed", trimmed ? "true" : "false"}});
  }
}

}  // namespace

std::shared_ptr<SessionReaper> SessionReaper::Start(tazu_rpc::runtime::Runtime& runtime,
                                                    std::chrono::steady_clock::duration period,
                                                    std::weak_ptr<session::SessionManager> manager) {
  auto state = std::make_shared<State>();
  state->runtime = &runtime;
  state->manager = std::move(manager);
  std::weak_ptr<State> weak = state;
  std::lock_guard<std::mutex> lock(state->mu);
  state->timer = runtime.every(period, [weak] {
    std::shared_ptr<State> state = weak.lock();
    if (!state || state->reaping.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->stopped) {
        state->reaping.store(false);
        return;
      }
    }
    // Reaping tears sessions down, which may block: not on an I/O thread.
    state->runtime->spawn_blocking([state] {
      Reap(state);
      state->reaping.store(false);
    });
  });
  return std::shared_ptr<SessionReaper>(new SessionReaper(std::move(state)));
}

void SessionReaper::stop() {
  if (state_) state_->Stop();
}

}  // namespace corvane_server::hosting
