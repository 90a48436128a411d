// Opening sessions: permission, quotas with reservations, the bounded open
// on its own thread, and registration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "corvane_server/runtime/reply.h"
#include "corvane_server/session/ids.h"
#include "corvane_server/session/manager.h"
#include "corvane_server/session/principal_key.h"
#include "expected/propagate.h"
#include "logging/log.h"
#include "tazu_rpc/debug_text.h"

namespace corvane_server::session {
namespace {

AdbcError TransportUnavailable() { return not_found("closed or unavailable transport connection"); }
AdbcError ShuttingDown() {
  return backend::MakeAdbcError(ADBC_STATUS_INVALID_STATE, "proxy is shutting down");
}

// The transport check of an open: registered, and owned by this principal.
bool TransportMatches(const SessionRegistry& registry,
                      const std::optional<std::string>& transport_id, const std::string& principal) {
  if (!transport_id) return true;
  auto found = registry.transports.find(*transport_id);
  return found != registry.transports.end() && found->second.principal == principal;
}

bool AuthorizerPermits(const std::optional<TargetAuthorizer>& authorizer,
                       const std::string& principal, const std::string& target) {
  if (!authorizer) return true;
  if (authorizer->empty()) return false;
  // The principal name (after the domain's NUL) first, then the whole key.
  std::string_view name = principal;
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(nul + 1);
  auto found = authorizer->find(name);
  if (found == authorizer->end()) found = authorizer->find(std::string_view(principal));
  if (found == authorizer->end()) return false;
  const config::KeySet& targets = found->second;
  return targets.contains(std::string_view("*")) || targets.contains(std::string_view(target));
}

bool TargetPermitted(const SessionRegistry& registry, const std::optional<TargetAuthorizer>& authorizer,
                     const std::optional<std::string>& transport_id, const std::string& principal,
                     const std::string& target) {
  if (transport_id) {
    const TransportOwner& owner = registry.transports.at(*transport_id);
    if (owner.allowed_targets) {
      const AllowedTargets& allowed = *owner.allowed_targets;
      if (allowed.targets && allowed.targets->contains(target)) return true;
      if (!allowed.authorizer_fallback) return false;
    }
  }
  return AuthorizerPermits(authorizer, principal, target);
}

// The operator's answer to "which name does target_permissions need?": the
// refused principal as target_permissions names it, and its domain. Names
// only, never a credential. The client gets the same answer for a target that
// does not exist (it may not learn which do); the operator is told, since
// adding such a target to the permissions only ends in `check` refusing it.
void LogRefusedPrincipal(const std::string& principal, const std::string& target, bool configured) {
  const PrincipalName who = SplitPrincipalKey(principal);
  logging::Log(logging::Level::kWarn, "corvane_server",
               "principal is not authorized for the requested target",
               {{"principal", std::string(who.name)},
                {"domain", std::string(who.domain)},
                {"target", target},
                {"configured", configured ? "true" : "false"}});
}

using OpenOutcome = Result<backend::BackendConnectionPtr>;

void ReleaseReservation(SessionRegistry& r, const QuotaHolder& holder) {
  if (r.pending_opens > 0) --r.pending_opens;
  if (holder.unidentified && r.pending_unidentified_opens > 0) --r.pending_unidentified_opens;
  if (auto found = r.pending_opens_by_principal.find(holder.key);
      found != r.pending_opens_by_principal.end()) {
    if (found->second > 0) --found->second;
    if (found->second == 0) r.pending_opens_by_principal.erase(found);
  }
}

// The descriptors a driver needs to open a connection: its manifest, its
// library, the database and a journal beside it.
constexpr int kOpenDescriptors = 4;

// Whether the process is out of descriptors: a driver that finds none says
// so in its own terms (a manifest that "cannot be read"), which sends an
// operator looking in the wrong place.
bool OutOfDescriptors() {
  int probes[kOpenDescriptors];
  int opened = 0;
  bool exhausted = false;
  for (; opened < kOpenDescriptors; ++opened) {
    probes[opened] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probes[opened] < 0) {
      exhausted = errno == EMFILE || errno == ENFILE;
      break;
    }
  }
  for (int i = 0; i < opened; ++i) ::close(probes[i]);
  return exhausted;
}

AdbcError NoDescriptorFree() {
  return backend::MakeAdbcError(
      ADBC_STATUS_IO, "session cannot open: the process has no file descriptor free (Too many open files)");
}

}  // namespace

Result<std::optional<std::string>> SessionManager::IdlestUnidentified(const SessionRegistry& registry,
                                                                      runtime::Instant now) {
  // Sessions per holder, so that the one holding most gives way first.
  std::unordered_map<std::string_view, uint64_t> held;
  for (const auto& [id, session] : registry.sessions) {
    if (session->unidentified()) ++held[session->quota_holder()];
  }
  struct Candidate {
    const std::string* id;
    uint64_t holds;
    runtime::Instant last_use;
  };
  std::optional<Candidate> best;
  for (const auto& [id, session] : registry.sessions) {
    if (!session->unidentified() || session.use_count() > 1) continue;  // in use by a running call
    CORVANE_ASSIGN_OR_RETURN(auto lease, session->lease().lock());
    const runtime::Instant last_use = *lease;
    if (!runtime::elapsed_more_than(last_use, now, kUnidentifiedIdleGrace)) continue;
    const Candidate candidate{.id = &id, .holds = held[session->quota_holder()], .last_use = last_use};
    if (!best || candidate.holds > best->holds ||
        (candidate.holds == best->holds && candidate.last_use < best->last_use)) {
      best = candidate;
    }
  }
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(*best->id);
}

QuotaHolder SessionManager::quota_holder(const std::string& principal,
                                         const std::optional<std::string>& transport_id,
                                         const std::optional<std::string>& peer) {
  QuotaHolder holder{.key = principal, .unidentified = unidentified(principal)};
  // A peer-to-peer key is its own principal; every anonymous caller shares
  // one, and counts as the peer it came from or the connection it opened.
  if (principal != kAnonymousPrincipal) return holder;
  if (peer) {
    holder.key.push_back('\0');
    holder.key += *peer;
  } else if (transport_id) {
    holder.key.push_back('\0');
    holder.key += "connection " + *transport_id;
  }
  return holder;
}

tazu_rpc::admission::CallerKey SessionManager::LedgerCaller(const QuotaHolder& holder,
                                                            const std::string& principal,
                                                            const std::optional<std::string>& peer) {
  if (!holder.unidentified) return tazu_rpc::admission::CallerKey::Principal(principal);
  // A peer's address as open_binding gives it: an IPv4 address, or an
  // IPv6 /64 prefix.
  if (peer) {
    const std::string_view host = std::string_view(*peer).substr(0, peer->find('/'));
    if (auto address = tazu_rpc::net::IpAddress::Parse(host))
      return tazu_rpc::admission::CallerKey::Address(*address);
  }
  std::string id = holder.key;
  std::replace(id.begin(), id.end(), '\0', ' ');
  return tazu_rpc::admission::CallerKey::Unidentified(id);
}

bool SessionManager::unidentified(std::string_view principal) {
  if (principal == kAnonymousPrincipal) return true;
  const size_t nul = principal.find('\0');
  return nul != std::string_view::npos && principal.substr(0, nul) == kPublicKeyDomain;
}

Result<void> SessionManager::give_back_reservation(const QuotaHolder& holder) {
  CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
  ReleaseReservation(*registry, holder);
  return {};
}

Result<std::string> SessionManager::open_on_transport(std::string principal, const std::string& target,
                                                      backend::OptionList database_options,
                                                      backend::OptionList connection_options,
                                                      std::optional<std::string> transport_id,
                                                      std::optional<std::string> peer) {
  const QuotaHolder holder = quota_holder(principal, transport_id, peer);
  bool permitted = false;
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    if (!TransportMatches(*registry, transport_id, principal))
      return std::unexpected(TransportUnavailable());
    permitted = TargetPermitted(*registry, target_authorizer_, transport_id, principal, target);
  }
  const config::TargetConfig* configured = nullptr;
  if (targets_) {
    if (auto found = targets_->find(target); found != targets_->end()) configured = &found->second;
  }
  if (!permitted) {
    LogRefusedPrincipal(principal, target, configured != nullptr);
    return backend::Fail(ADBC_STATUS_UNAUTHORIZED, "principal is not authorized for the requested target");
  }
  if (configured == nullptr)
    return backend::Fail(ADBC_STATUS_NOT_FOUND, "target is not configured");
  config::TargetConfig target_config = *configured;
  config::ClientOptionPolicy policy = config::ClientOptionPolicy::New(
      target_config.allow_client_connection_options,
      target_config.allowed_client_connection_options, target_config.connection_options);

  if (shutting_down()) return std::unexpected(ShuttingDown());
  CORVANE_RETURN_NOT_OK(reap_expired());

  // Checks and reservation, under one hold of the registry.
  SessionPtr displaced;
  {
    CORVANE_ASSIGN_OR_RETURN(auto registry, registry_.lock());
    SessionRegistry& r = *registry;
    if (shutting_down()) return std::unexpected(ShuttingDown());
    if (!TransportMatches(r, transport_id, principal))
      return std::unexpected(TransportUnavailable());
    const bool all_taken = r.sessions.size() + r.pending_opens >= limits_.max_sessions;
    if (all_taken && !holder.unidentified) return std::unexpected(quota_exceeded("global session"));
    uint64_t owned = 0;
    uint64_t unidentified_sessions = 0;
    for (const auto& [id, session] : r.sessions) {
      if (session->quota_holder() == holder.key) ++owned;
      if (session->unidentified()) ++unidentified_sessions;
    }
    // Their share is the whole gateway to callers without a configured
    // identity: past it they meet the global quota, as they would past
    // max_sessions, unless one of their likes' sessions gives way.
    const bool share_taken = holder.unidentified &&
                             (all_taken || unidentified_sessions + r.pending_unidentified_opens >=
                                               limits_.max_unidentified_sessions);
    std::optional<std::string> giving_way;
    if (share_taken) {
      CORVANE_ASSIGN_OR_RETURN(giving_way, IdlestUnidentified(r, env_->now()));
      if (!giving_way) return std::unexpected(quota_exceeded("global session"));
    }
    if (auto pending = r.pending_opens_by_principal.find(holder.key);
        pending != r.pending_opens_by_principal.end()) {
      owned += pending->second;
    }
    const uint64_t own_quota =
        holder.unidentified ? std::min(limits_.max_sessions_per_principal,
                                       limits_.max_sessions_per_unidentified_caller)
                            : limits_.max_sessions_per_principal;
    if (owned >= own_quota) return std::unexpected(quota_exceeded("per-principal session"));
    // Torn down once the registry is released.
    if (giving_way) displaced = std::move(r.sessions.extract(*giving_way).mapped());
    ++r.pending_opens;
    if (holder.unidentified) ++r.pending_unidentified_opens;
    ++r.pending_opens_by_principal[holder.key];
  }
  displaced.reset();
  // From here on every failure gives the reservation back; a registry mark
  // then replaces the failure.
  auto fail_releasing = [&](AdbcError error) -> Result<std::string> {
    CORVANE_RETURN_NOT_OK(give_back_reservation(holder));
    return std::unexpected(std::move(error));
  };

  // What the driver is handed, kept out of the warning of a failed open.
  const std::vector<std::string> secrets =
      OptionTexts(target_config, database_options, connection_options);
  const auto fail_reported = [&](AdbcError error) -> Result<std::string> {
    open_failures_.report(target, error, secrets);
    return fail_releasing(std::move(error));
  };

  // The open runs on its own thread. A late outcome finds no receiver and is
  // released by that thread, which closes a connection opened after all.
  auto [reply, receiver] = runtime::make_reply_channel<OpenOutcome>();
  std::error_code started = env_->start_thread(
      "corvane-open",
      [backend = backend_, target_config = std::move(target_config),
       database_options = std::move(database_options),
       connection_options = std::move(connection_options), reply = std::move(reply)]() mutable {
        OpenOutcome opened =
            backend->open(target_config, std::move(database_options), std::move(connection_options));
        if (!opened && OutOfDescriptors()) opened = std::unexpected(NoDescriptorFree());
        reply.send(std::move(opened));
      });
  if (started) {
    return fail_releasing(backend::MakeAdbcError(
        ADBC_STATUS_INTERNAL, "start connection open worker: " + started.message()));
  }

  runtime::Awaited<OpenOutcome> awaited = receiver.wait_for(driver_operation_timeout_, *env_);
  if (std::holds_alternative<runtime::TimedOut>(awaited)) {
    return fail_reported(backend::MakeAdbcError(
        ADBC_STATUS_TIMEOUT, "downstream connection open exceeded " +
                                 tazu_rpc::FormatDuration(driver_operation_timeout_)));
  }
  if (std::holds_alternative<runtime::SenderGone>(awaited)) {
    return fail_releasing(backend::MakeAdbcError(ADBC_STATUS_INTERNAL, "connection open worker stopped"));
  }
  OpenOutcome& outcome = std::get<OpenOutcome>(awaited);
  if (!outcome) return fail_reported(std::move(outcome).error());
  backend::BackendConnectionPtr connection = std::move(*outcome);

  backend::CancelHandlePtr connection_cancel = connection->cancel_handle();
  auto resources = std::make_shared<SessionResources>(std::move(connection));
  resources->connection_cancel = connection_cancel;
  resources->read_ahead_budget = ReadAheadBudget::SessionShare(read_ahead_budget_);
  resources->ledger = ledger_;
  resources->caller = LedgerCaller(holder, principal, peer);
  resources->spill_file = SpillFile::In(env_->temp_directory(), DiskHolding(*resources));
  auto worker = SessionWorker::start(driver_operation_timeout_, env_, core_shares_->of(holder.key));
  if (!worker) {
    if (auto given_back = give_back_reservation(holder); !given_back) {
      resources.reset();  // on this thread: the registry is unusable anyway
      return std::unexpected(std::move(given_back).error());
    }
    // Close the connection away from the caller; on this thread only when no
    // thread can be started.
    env_->start_thread("corvane-failed-open-cleanup",
                       [resources = std::move(resources)]() mutable { resources.reset(); });
    resources.reset();
    return std::unexpected(std::move(worker).error());
  }

  Session::Parts parts;
  parts.worker = std::move(*worker);
  parts.principal = principal;
  parts.quota_holder = holder.key;
  parts.unidentified = holder.unidentified;
  parts.target = target;
  parts.transport_id = transport_id;
  parts.connection_option_policy = std::move(policy);
  parts.resources = std::move(resources);
  parts.connection_cancel = std::move(connection_cancel);
  parts.last_use = env_->now();
  parts.limits = limits_;
  parts.max_producer_state_bytes = kMaxProducerStateBytes;
  parts.env = env_;
  parts.sql_refusals = sql_refusals_;
  auto session = std::make_shared<Session>(std::move(parts));

  // Sessions that must not be registered are dropped (torn down) only after
  // the registry is released.
  SessionPtr refused;
  std::string id;
  {
    auto registry = registry_.lock();
    if (!registry) {
      refused = std::move(session);
      return std::unexpected(std::move(registry).error());
    }
    SessionRegistry& r = **registry;
    ReleaseReservation(r, holder);
    if (shutting_down()) {
      refused = std::move(session);
      { auto release = std::move(*registry); }
      return std::unexpected(ShuttingDown());
    }
    if (!TransportMatches(r, transport_id, principal)) {
      refused = std::move(session);
      { auto release = std::move(*registry); }
      return std::unexpected(TransportUnavailable());
    }
    id = new_uuid_v4();
    refused = std::exchange(r.sessions[id], std::move(session));
  }
  return id;
}

}  // namespace corvane_server::session
