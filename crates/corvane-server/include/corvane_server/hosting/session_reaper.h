// The session reaper: drops expired sessions at once and then every period.
//
// Each tick runs SessionManager::reap_expired on the runtime's blocking pool
// and logs "reaped expired ADBC sessions" {count} (info) when it dropped
// any, or "could not reap expired ADBC sessions" {error} (warn). Then, when
// sessions have let go of their resources since the last tick, it has the
// allocator give its free pages back to the system (released_memory.h).
// When it did, or when results hold batches (read ahead, or kept for a
// repeat) or held some at the last tick, it logs "result batch memory"
// {held_bytes, budget_bytes, trimmed} (debug). A tick that comes while the previous reap still runs is
// skipped, not made up. The reaper holds the manager only weakly, and only
// during a reap; it ends by itself once the manager is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "corvane_server/session/manager.h"
#include "tazu_rpc/runtime.h"

namespace corvane_server::hosting {

class SessionReaper {
 public:
  // Starts the reaper; its first reap is queued at once.
  static std::shared_ptr<SessionReaper> Start(tazu_rpc::runtime::Runtime& runtime,
                                              std::chrono::steady_clock::duration period,
                                              std::weak_ptr<session::SessionManager> manager);
  // Stops the timer; a reap under way finishes. Idempotent.
  void stop();
  ~SessionReaper() { stop(); }

  struct State;

 private:
  explicit SessionReaper(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane_server::hosting
