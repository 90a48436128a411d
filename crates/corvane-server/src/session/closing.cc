// Transport registrations, closing sessions and shutdown. The registry is
// held only for the map work: removed sessions are dropped, cancel threads
// started and teardowns run after it is released.
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_server/session/ids.h"
#include "corvane_server/session/manager.h"
#include "expected/propagate.h"

namespace corvane_server::session {
namespace {

// Cancels a connection's driver work off the caller's thread: a driver's
// cancel may block.
void CancelOnThread(runtime::Env& env, std::string name, backend::CancelHandlePtr cancel) {
  env.start_thread(std::move(name), [cancel = std::move(cancel)]() mutable {
    (void)cancel->cancel();
    cancel.reset();
  });
}

}  // namespace

Result<std::string> SessionManager::register_transport(std::string principal,
                                                       std::optional<AllowedTargets> allowed_targets) {
  std::optional<TransportOwner> replaced;  // released after the registry
  CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
  if (shutting_down()) return backend::Fail(ADBC_STATUS_INVALID_STATE, "proxy is shutting down");
  std::string id = new_uuid_v4();
  auto [slot, inserted] = registry->transports.try_emplace(id);
  if (!inserted) replaced.emplace(std::move(slot->second));
  slot->second = TransportOwner{std::move(principal), std::move(allowed_targets)};
  return id;
}

Result<uint64_t> SessionManager::close_transport(const std::string& transport_id) {
  std::vector<SessionPtr> removed;
  std::optional<TransportOwner> owner;
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    SessionRegistry& r = *registry;
    if (auto node = r.transports.extract(transport_id); !node.empty())
      owner.emplace(std::move(node.mapped()));
    std::vector<std::string> bound;
    for (const auto& [id, session] : r.sessions) {
      if (session->transport_id() == transport_id) bound.push_back(id);
    }
    removed.reserve(bound.size());
    for (const std::string& id : bound)
      removed.push_back(std::move(r.sessions.extract(id).mapped()));
  }
  const uint64_t count = removed.size();
  for (SessionPtr& session : removed) {
    // In use: a call is running on it. Cancel that call's driver work; the
    // teardown follows when the call drops its reference.
    if (session.use_count() > 1 && session->connection_cancel()) {
      CancelOnThread(*env_, "corvane-disconnect-cancel", session->connection_cancel());
    }
    session.reset();
  }
  return count;
}

Result<void> SessionManager::close(const std::string& session_id, const std::string& principal) {
  SessionPtr removed;  // dropped after the registry is released
  CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
  auto found = registry->sessions.find(session_id);
  if (found == registry->sessions.end()) return std::unexpected(not_found("session"));
  if (found->second->principal() != principal) {
    return backend::Fail(ADBC_STATUS_UNAUTHORIZED,
                         "session does not belong to the authenticated principal");
  }
  removed = std::move(found->second);
  registry->sessions.erase(found);
  return {};
}

Result<uint64_t> SessionManager::close_all() {
  shutting_down_.store(true, std::memory_order_release);
  std::unordered_map<std::string, SessionPtr> taken;
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    taken = std::exchange(registry->sessions, {});
    registry->transports.clear();
    for (const auto& [id, session] : taken) {
      if (session.use_count() > 1) registry->closed_in_use.push_back(session);
    }
  }
  const uint64_t count = taken.size();
  taken.clear();
  return count;
}

Result<uint64_t> SessionManager::cancel_closed_in_use() {
  std::vector<std::weak_ptr<Session>> in_use;
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    in_use = std::exchange(registry->closed_in_use, {});
  }
  uint64_t cancelled = 0;
  for (const std::weak_ptr<Session>& weak : in_use) {
    // A session whose calls have all ended is gone, or goes with this
    // reference: nothing runs on it any more.
    SessionPtr session = weak.lock();
    if (!session || session.use_count() <= 1 || !session->connection_cancel()) continue;
    CancelOnThread(*env_, "corvane-shutdown-cancel", session->connection_cancel());
    ++cancelled;
  }
  return cancelled;
}

}  // namespace corvane_server::session
