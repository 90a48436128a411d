// SessionManager: the registry of the gateway's live sessions.
//
// It hands a session out by id only to the principal that owns it, renews the
// session's last use on every successful lookup and drops sessions that
// nobody uses for longer than the session time-to-live. One mutex guards all
// of its changing state ("session registry is poisoned"); it is held only for
// map work and checks - sessions it removes are dropped, and so torn down,
// after it is released. Lock order: the registry before a session's lease.
//
// Shared by reference counting; the executable's reaper holds only a weak
// reference and calls reap_expired() at every tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_server/backend/backend.h"
#include "corvane_server/config/target_config.h"
#include "corvane_server/runtime/env.h"
#include "corvane_server/runtime/time.h"
#include "corvane_server/session/core_shares.h"
#include "corvane_server/session/errors.h"
#include "corvane_server/session/guarded.h"
#include "corvane_server/session/open_failure_log.h"
#include "corvane_server/session/sql_refusal_log.h"
#include "corvane_server/session/partition_signer.h"
#include "corvane_server/session/read_ahead_budget.h"
#include "corvane_server/session/session.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/errors.h"

namespace corvane_server::session {

using config::TargetAuthorizer;

// Target name -> its configuration.
using TargetMap = std::map<std::string, config::TargetConfig>;

struct AllowedTargets {
  std::shared_ptr<const std::set<std::string>> targets;
  // Targets outside the set are left to the target authorizer when true and
  // refused when false.
  bool authorizer_fallback = false;
};

// The registration of one transport connection.
struct TransportOwner {
  std::string principal;
  std::optional<AllowedTargets> allowed_targets;
};

// The principal key of every caller that is not authenticated.
inline constexpr std::string_view kAnonymousPrincipal{"\0anonymous", 10};
// The domain of a peer-to-peer key admitted for the public targets alone: a
// principal of its own, but no identity anybody configured.
inline constexpr std::string_view kPublicKeyDomain = "iroh-key";

// Whom an open counts against in the per-principal quota (`key`), and
// whether it draws on the share of callers without a configured identity.
struct QuotaHolder {
  std::string key;
  bool unidentified = false;
};

struct SessionRegistry {
  std::unordered_map<std::string, SessionPtr> sessions;
  std::unordered_map<std::string, TransportOwner> transports;
  // By quota holder (QuotaHolder::key); entries only while > 0.
  std::unordered_map<std::string, uint64_t> pending_opens_by_principal;
  uint64_t pending_opens = 0;
  // Those of callers without a configured identity.
  uint64_t pending_unidentified_opens = 0;
  // Sessions close_all took out while a call was still using them.
  std::vector<std::weak_ptr<Session>> closed_in_use;
};

class SessionManager {
 public:
  static std::shared_ptr<SessionManager> with_limits_authorizer_and_timeout(
      backend::BackendPtr backend, std::shared_ptr<const TargetMap> targets,
      runtime::Duration session_ttl, bool require_authentication, SessionLimits limits,
      std::optional<TargetAuthorizer> target_authorizer, runtime::Duration driver_operation_timeout,
      runtime::EnvPtr env = runtime::Env::Default());

  // The caller's principal key: domain, NUL, principal name; an
  // unauthenticated caller gets NUL + "anonymous", or - when authentication
  // is required - the "PermissionError" "authentication required" error.
  tazu_rpc::Result<std::string> principal(const tazu_rpc::auth::AuthContext& auth) const;
  tazu_rpc::Result<std::string> principal(bool authenticated, std::string_view domain,
                                          std::string_view name) const;

  // The session under `session_id` for `principal`, renewing its last use.
  // Errors: "session registry is poisoned", "session was not found",
  // "session does not belong to the authenticated principal"
  // (ADBC_STATUS_UNAUTHORIZED), "session lease is poisoned", and "expired
  // session was not found" for a session idle longer than the time-to-live
  // that nobody else holds (it is removed and torn down here).
  Result<SessionPtr> get(const std::string& session_id, const std::string& principal);

  // Removes every session that nobody but the registry holds and whose last
  // use lies more than the time-to-live back; returns how many. A marked
  // lease of such a session ends the reap with its error, removing nothing.
  Result<uint64_t> reap_expired();

  // Registers a built session under a fresh id and returns the id: the last
  // step of opening a session, after its quota reservation was settled.
  Result<std::string> register_session(SessionPtr session);

  // Opens a session on `target` for `principal` and returns its id. Order of
  // refusals: the transport (registered for this principal, else "closed or
  // unavailable transport connection was not found"), the target permission
  // ("principal is not authorized for the requested target",
  // ADBC_STATUS_UNAUTHORIZED) before the target lookup ("target is not
  // configured"), shutdown ("proxy is shutting down"), then the global and
  // per-principal quotas, which count opens in flight as reservations. A
  // caller without a configured identity meets the global quota at
  // max_unidentified_sessions too, and the per-principal one at
  // max_sessions_per_unidentified_caller, counted by quota_holder(). When
  // either global quota stops such a caller, a session of another caller
  // without a configured identity that no call is using and that has gone
  // unused for longer than kUnidentifiedIdleGrace gives way for it (closed,
  // as by close()): of the holder with the most sessions, the one unused
  // longest. So however many of them come, none can keep the next from
  // opening; the global refusal stands only while every such session is
  // busy or freshly used. The
  // downstream open runs on a detached "corvane-open" thread; the caller
  // waits at most the driver-operation timeout ("downstream connection open
  // exceeded {timeout}", ADBC_STATUS_TIMEOUT), and a connection that arrives
  // later is closed by that thread, never registered. A driver open that
  // fails while the process has no descriptor free fails with "session
  // cannot open: the process has no file descriptor free (Too many open
  // files)" (ADBC_STATUS_IO) in place of the driver's own error.
  Result<std::string> open_on_transport(std::string principal, const std::string& target,
                                        backend::OptionList database_options,
                                        backend::OptionList connection_options,
                                        std::optional<std::string> transport_id,
                                        std::optional<std::string> peer = std::nullopt);

  // Whom an open by `principal` counts against: the principal itself; an
  // anonymous caller - all of them share one principal - as the `peer` it
  // came from (an HTTP caller's address), else as the transport connection
  // it opened on, else as the principal.
  static QuotaHolder quota_holder(const std::string& principal,
                                  const std::optional<std::string>& transport_id,
                                  const std::optional<std::string>& peer);
  // How long a session of a caller without a configured identity is spared,
  // after its last use, from giving way for a newcomer: its caller's next
  // call may be on its way. As long as an idle connection is spared at an
  // admission bound.
  static constexpr runtime::Duration kUnidentifiedIdleGrace = std::chrono::seconds(1);

  // Whether the principal key names a caller without a configured identity:
  // the anonymous key, or a key of kPublicKeyDomain.
  static bool unidentified(std::string_view principal);

  // Registers a transport connection of `principal`; sessions opened with
  // its id are bound to it. Refused once shutdown has begun.
  Result<std::string> register_transport(std::string principal,
                                         std::optional<AllowedTargets> allowed_targets);
  // Revokes a transport: removes its sessions (returned: how many), cancels
  // the connection of each one still in use on a "corvane-disconnect-cancel"
  // thread, and tears down the others here.
  Result<uint64_t> close_transport(const std::string& transport_id);
  // Removes the caller's session; it is torn down when its last call ends.
  Result<void> close(const std::string& session_id, const std::string& principal);
  // Begins shutdown (for good) and removes every session and transport;
  // returns how many sessions were taken out. A call still using one of
  // them finishes with it, unless cancel_closed_in_use() cancels it.
  Result<uint64_t> close_all();
  // Cancels, each on a "corvane-shutdown-cancel" thread, the connection of
  // every session close_all took out that a call still uses: the grace
  // period of a shutdown is over. Returns how many were cancelled.
  Result<uint64_t> cancel_closed_in_use();

  // Starts the open and cleanup threads; tests substitute failing starts.

  backend::Backend& backend() const { return *backend_; }
  const std::shared_ptr<const TargetMap>& targets() const { return targets_; }
  runtime::Duration session_ttl() const { return session_ttl_; }
  bool require_authentication() const { return require_authentication_; }
  const SessionLimits& limits() const { return limits_; }
  // Whom a session's bytes count for in the ledger: its principal, or,
  // for a caller without a configured identity, its peer's address (else
  // its quota holder).
  static tazu_rpc::admission::CallerKey LedgerCaller(const QuotaHolder& holder,
                                                     const std::string& principal,
                                                     const std::optional<std::string>& peer);
  const std::optional<TargetAuthorizer>& target_authorizer() const { return target_authorizer_; }
  runtime::Duration driver_operation_timeout() const { return driver_operation_timeout_; }
  const service::PartitionSigner& partition_signer() const { return partition_signer_; }
  uint64_t max_producer_state_bytes() const { return kMaxProducerStateBytes; }
  // The process's read-ahead budget; each session opened draws on a share.
  const ReadAheadBudgetPtr& read_ahead_budget() const { return read_ahead_budget_; }
  // What each caller holds in all its sessions (SessionLimits::ledger).
  const tazu_rpc::admission::LedgerPtr& ledger() const { return ledger_; }
  // How the machine's cores are shared between the callers' driver jobs;
  // each session's worker holds its quota holder's share.
  const CoreSharesPtr& core_shares() const { return core_shares_; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  runtime::Instant now() const { return env_->now(); }

 private:
  SessionManager(backend::BackendPtr backend, std::shared_ptr<const TargetMap> targets,
                 runtime::Duration session_ttl, bool require_authentication, SessionLimits limits,
                 std::optional<TargetAuthorizer> target_authorizer,
                 runtime::Duration driver_operation_timeout, runtime::EnvPtr env);

  const backend::BackendPtr backend_;
  const std::shared_ptr<const TargetMap> targets_;
  const runtime::Duration session_ttl_;
  const bool require_authentication_;
  const SessionLimits limits_;
  const std::optional<TargetAuthorizer> target_authorizer_;
  const runtime::Duration driver_operation_timeout_;
  const service::PartitionSigner partition_signer_;
  const ReadAheadBudgetPtr read_ahead_budget_;
  const tazu_rpc::admission::LedgerPtr ledger_;
  const CoreSharesPtr core_shares_ = CoreShares::Make();
  Guarded<SessionRegistry> registry_{"session registry is poisoned"};
  std::atomic<bool> shutting_down_{false};
  // The clock of leases and deadlines, and how threads start.
  const runtime::EnvPtr env_;
  OpenFailureLog open_failures_{env_};
  const std::shared_ptr<SqlRefusalLog> sql_refusals_ =
      std::make_shared<SqlRefusalLog>([env = env_] { return env->now(); });

  Result<void> give_back_reservation(const QuotaHolder& holder);
  // The id of the session that gives way for a caller without a configured
  // identity (see open_on_transport), or nothing. Under the registry's lock.
  static Result<std::optional<std::string>> IdlestUnidentified(const SessionRegistry& registry,
                                                               runtime::Instant now);
};

}  // namespace corvane_server::session
