/*
 * Sets up the session manager, turns a caller's identity into a principal key, and looks up,
 * expires and registers sessions. The session map is guarded by the registry lock, and a session's
 * last use by its own lease lock, taken second. A use count of one means that only the map holds a
 * session, so it may expire; a successful lookup renews the lease. Removed sessions are moved into
 * locals that outlive the locks, because dropping the last reference tears the session down.
 */
#include "corvane_server/session/manager.h"

#include <utility>
#include <vector>

#include "corvane_server/session/ids.h"
#include "expected/propagate.h"

namespace corvane_server::session {

std::shared_ptr<SessionManager> SessionManager::with_limits_authorizer_and_timeout(
    backend::BackendPtr backend, std::shared_ptr<const TargetMap> targets,
    runtime::Duration session_ttl, bool require_authentication, SessionLimits limits,
    std::optional<TargetAuthorizer> target_authorizer, runtime::Duration driver_operation_timeout,
    runtime::EnvPtr env) {
  return std::shared_ptr<SessionManager>(new SessionManager(
      std::move(backend), std::move(targets), session_ttl, require_authentication, limits,
      std::move(target_authorizer), driver_operation_timeout, std::move(env)));
}

namespace {

// A manager built without the process's ledger counts its sessions' bytes
// in one of its own: results within the read-ahead budget, disk unbounded.
tazu_rpc::admission::LedgerPtr OwnLedger(const SessionLimits& limits) {
  return tazu_rpc::admission::Ledger::New({
      .result_memory = {.total = limits.max_read_ahead_bytes,
                        .least_share = 0,
                        .setting = "server.max_read_ahead_bytes"},
      .request_memory = {.total = UINT64_MAX, .least_share = 0, .setting = "server.max_request_memory_bytes"},
      .disk = {.total = UINT64_MAX, .least_share = 0, .setting = "server.max_disk_bytes"},
      .identities_configured = true,
  });
}

}  // namespace

// The session lifetime also goes to the partition signer. A missing ledger or environment is
// replaced here, so a limits value without a ledger gives this manager a private one.
SessionManager::SessionManager(backend::BackendPtr backend, std::shared_ptr<const TargetMap> targets,
                               runtime::Duration session_ttl, bool require_authentication,
                               SessionLimits limits, std::optional<TargetAuthorizer> target_authorizer,
                               runtime::Duration driver_operation_timeout, runtime::EnvPtr env)
    : backend_(std::move(backend)),
      targets_(std::move(targets)),
      session_ttl_(session_ttl),
      require_authentication_(require_authentication),
      limits_(limits),
      target_authorizer_(std::move(target_authorizer)),
      driver_operation_timeout_(driver_operation_timeout),
      partition_signer_(service::PartitionSigner::New(session_ttl)),
      read_ahead_budget_(ReadAheadBudget::Process(limits.max_read_ahead_bytes)),
      ledger_(limits.ledger ? limits.ledger : OwnLedger(limits)),
      env_(env ? std::move(env) : runtime::Env::Default()) {}

tazu_rpc::Result<std::string> SessionManager::principal(const tazu_rpc::auth::AuthContext& auth) const {
  return principal(auth.authenticated, auth.domain, auth.principal);
}

// Joins domain and name with a NUL so that different splits stay distinct: "ab" with "c" and "a"
// with "bc" would otherwise both give "abc". When authentication is optional, an unauthenticated
// caller gets the shared anonymous key, and the domain and name passed in are ignored.
tazu_rpc::Result<std::string> SessionManager::principal(bool authenticated, std::string_view domain,
                                                        std::string_view name) const {
  if (require_authentication_ && !authenticated) {
    return tazu_rpc::errors::Fail("PermissionError", "authentication required");
  }
  std::string key;
  if (authenticated) {
    key.reserve(domain.size() + 1 + name.size());
    key.append(domain);
    key.push_back('\0');
    key.append(name);
  } else {
    key.assign(kAnonymousPrincipal);
  }
  return key;
}

Result<SessionPtr> SessionManager::get(const std::string& session_id, const std::string& principal) {
  // Declared before the locks so that an expired session is dropped - and
  // torn down - only after both are released.
  SessionPtr expired;
  CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
  auto found = registry->sessions.find(session_id);
  if (found == registry->sessions.end()) return std::unexpected(not_found("session"));
  const SessionPtr& session = found->second;
  // Ownership is checked before the lease is touched, so a request from another principal cannot
  // prolong the session.
  if (session->principal() != principal) {
    return backend::Fail(ADBC_STATUS_UNAUTHORIZED,
                         "session does not belong to the authenticated principal");
  }
  CORVANE_ASSIGN_OR_RETURN(auto lease, session->lease().lock());
  const runtime::Instant now = env_->now();
  // The session variable is a reference to the map's pointer; a copy would raise the count and
  // nothing would ever expire here. A session held by a running call is renewed even when its idle
  // time is past the limit.
  if (session.use_count() == 1 && runtime::elapsed_more_than(*lease, now, session_ttl_)) {
    // This empties the map's pointer, so the session reference must not be used after it. The
    // lease is released next, then the entry is erased while the registry is still held.
    expired = std::move(found->second);
    { auto release_lease = std::move(lease); }
    registry->sessions.erase(found);
    { auto release_registry = std::move(registry); }
    return std::unexpected(not_found("expired session"));
  }
  *lease = now;
  // The returned copy is made while the registry is still locked, so reap_expired sees a count
  // above one and leaves the session alone.
  return session;
}

Result<uint64_t> SessionManager::reap_expired() {
  std::vector<SessionPtr> removed;  // dropped after the registry is released
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    const runtime::Instant now = env_->now();
    std::vector<std::string> collected;
    for (auto& [id, session] : registry->sessions) {
      if (session.use_count() > 1) continue;  // in use by a running call
      // A lease that cannot be locked ends the whole pass with an error, before any session has
      // been removed.
      CORVANE_ASSIGN_OR_RETURN(auto lease, session->lease().lock());
      // Only the id is noted, since removing an entry inside this loop would invalidate its
      // iterator.
      if (runtime::elapsed_more_than(*lease, now, session_ttl_)) collected.push_back(id);
    }
    removed.reserve(collected.size());
    for (const std::string& id : collected) {
      // The registry has been held since the ids were collected, so each one is still present and
      // the node is never empty.
      auto node = registry->sessions.extract(id);
      removed.push_back(std::move(node.mapped()));
    }
  }
  const uint64_t count = removed.size();
  // Teardown of the removed sessions happens here, on the calling thread, before the count is
  // returned.
  removed.clear();
  return count;
}

Result<std::string> SessionManager::register_session(SessionPtr session) {
  SessionPtr replaced;  // released after the registry
  CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
  std::string id = new_uuid_v4();
  // Indexing creates an empty slot for a new id. Should the id already exist, the exchange saves
  // the old session for release after the registry instead of destroying it under the lock.
  SessionPtr& slot = registry->sessions[id];
  replaced = std::exchange(slot, std::move(session));
  { auto release_registry = std::move(registry); }
  return id;
}

}  // namespace corvane_server::session
