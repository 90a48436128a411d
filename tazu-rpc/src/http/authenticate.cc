/*
 * Settles who is calling before a route does its work, and keeps the answer on the request.
 * Authenticate first asks the application's callback, then runs the peer identity providers on a
 * PeerProviderPool, waits for them until the request's deadline, and hands their evidence and the
 * application's verdict to the peer policy, which may replace that verdict. Provider jobs and the
 * waiting request share a ProviderMailbox, so a slow provider can finish after its request has
 * gone. authenticate_head stores an accepted caller with the method it was accepted for, and
 * authenticated_caller reuses it for that method only.
 */
#include "tazu_rpc/http/authenticate.h"

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "tazu_rpc/auth/identity/resolution_context.h"
#include "tazu_rpc/http/auth_failure.h"
#include "tazu_rpc/http/state.h"

namespace tazu_rpc::http {

namespace identity = auth::identity;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Provider pool

struct PeerProviderPool::Inner {
  // Guards the fields below except free_permits, which is atomic so that taking a permit needs no
  // lock.
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  // Counts threads waiting for work, including one that was notified but has not taken the lock
  // again. run() therefore compares it with the queue's length rather than with zero.
  size_t idle = 0;
  bool stopping = false;
  size_t max_threads = 0;
  // A permit covers a provider from before it is queued until it has run or been skipped, so
  // permits bound queued and running providers together.
  std::atomic<size_t> free_permits{0};
};

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(10);

// One pool thread: runs queued jobs until the pool stops or no job came for
// a while. It holds the pool's shared part, so it may outlive the pool.
void PoolThread(std::shared_ptr<PeerProviderPool::Inner> inner) {
  std::unique_lock lock(inner->mu);
  while (true) {
    ++inner->idle;
    const bool woke = inner->work.wait_for(
        lock, kIdleThreadLife, [&] { return inner->stopping || !inner->queue.empty(); });
    --inner->idle;
    // The wait returns its predicate's value even on a time-out, so a job queued at the last
    // moment still counts as woken and is not left behind by a thread that is about to end.
    if (inner->stopping || !woke) break;
    std::function<void()> job = std::move(inner->queue.front());
    inner->queue.pop_front();
    lock.unlock();
    job();
    // The job is destroyed while the lock is free: it holds a reference to the pool, perhaps the
    // last one, and the pool's destructor takes this same mutex.
    job = nullptr;
    lock.lock();
  }
  // Still under the lock, so run() never counts a thread that has already decided to end.
  --inner->threads;
}

}  // namespace

PeerProviderPool::PeerProviderPool(size_t permits) : inner_(std::make_shared<Inner>()) {
  // At least one thread even with zero permits, so that a job handed straight to run() can still
  // be served.
  inner_->max_threads = std::max<size_t>(permits, 1);
  inner_->free_permits = permits;
}

// Does not join: a thread in the middle of a job finishes it, then sees stopping and ends. Jobs
// still queued are dropped without running.
PeerProviderPool::~PeerProviderPool() {
  std::lock_guard lock(inner_->mu);
  inner_->stopping = true;
  inner_->queue.clear();
  inner_->work.notify_all();
}

bool PeerProviderPool::try_acquire() {
  size_t free = inner_->free_permits.load();
  while (free > 0) {
    // A failed exchange reloads free with the current count, so the loop either retries on a fresh
    // value or ends at zero. With one permit left and two callers, one gets it and the other
    // returns false without waiting.
    if (inner_->free_permits.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void PeerProviderPool::release() { inner_->free_permits.fetch_add(1); }

void PeerProviderPool::run(std::function<void()> job) {
  std::lock_guard lock(inner_->mu);
  if (inner_->stopping) return;
  inner_->queue.push_back(std::move(job));
  // The new job is already in the queue here. With one idle thread and one job, 1 >= 1 and a
  // notify is enough; if a second job comes before that thread wakes, the queue holds 2 against 1
  // idle, and a new thread starts. At max_threads the job waits for whichever thread is free next.
  if (inner_->idle >= inner_->queue.size() || inner_->threads >= inner_->max_threads) {
    inner_->work.notify_one();
    return;
  }
  // Counted before the thread exists, and under the lock, so that a burst of calls cannot start
  // more than max_threads.
  ++inner_->threads;
  std::thread(PoolThread, inner_).detach();
}

// ---------------------------------------------------------------------------
// Header views

namespace {

// The head's fields grouped by name, each name in the place of its first
// field: one pass, so that a head of many distinct names costs what its
// bytes cost.
std::vector<std::pair<std::string_view, std::vector<std::string_view>>> GroupByName(const HeaderMap& headers) {
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
  std::map<std::string_view, size_t> index;
  for (const HeaderField& field : headers) {
    // emplace adds nothing for a name already seen and returns its old position. Fields a=1, b=2,
    // a=3 give a:[1,3], then b:[2]. The names and values are views into the headers, which must
    // outlive the groups.
    auto [it, added] = index.emplace(field.name, groups.size());
    if (added) groups.emplace_back(field.name, std::vector<std::string_view>{});
    groups[it->second].second.push_back(field.value);
  }
  return groups;
}

}  // namespace

// Values that are not visible text are left out silently, so the callback sees the rest of the
// head; collect_peer_resolution_headers refuses the whole request instead. Repeated fields stay
// separate pairs, but stand next to each other.
std::vector<std::pair<std::string, std::string>> collect_auth_request_headers(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : GroupByName(headers)) {
    for (std::string_view value : values) {
      if (is_visible_header_value(value)) out.emplace_back(name, value);
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> collect_peer_resolution_headers(
    const HeaderMap& headers) {
  // Checked for the whole head before anything is copied, so providers never judge a head with a
  // field missing.
  for (const HeaderField& field : headers) {
    if (!is_visible_header_value(field.value)) {
      return errors::Fail("PermissionError", "non-text peer identity header");
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, values] : GroupByName(headers)) {
    out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Provider results

Result<void> record_http_peer_provider_result(std::vector<identity::PeerIdentityResult>& results,
                                              std::set<std::string>& pending, std::string name,
                                              ProviderOutcome outcome) {
  // Erasing the name is the check: a result nobody waits for, or a second one for the same name,
  // finds nothing to erase and fails the request.
  if (pending.erase(name) == 0) {
    return errors::Fail("RuntimeError", "peer identity provider task attribution mismatch");
  }
  if (outcome) {
    // The result also names its provider, and evidence must not be credited to another one.
    if (outcome->provider != name) {
      return errors::Fail("RuntimeError", "peer identity provider result attribution mismatch");
    }
    results.push_back(std::move(*outcome));
    return {};
  }
  const RpcError& error = outcome.error();
  // An unavailable provider does not refuse the request. It becomes evidence of its own, which the
  // policy can weigh.
  if (error.error_type == "AuthUnavailableError") {
    TAZU_ASSIGN_OR_RETURN(auto unavailable, identity::PeerIdentityResult::New(
                                                name, identity::PeerIdentityStatus::kUnavailable));
    results.push_back(std::move(unavailable));
    return {};
  }
  // These errors count as a verdict on the evidence, so the caller is refused with
  // kInvalidCredential. The provider's own message is replaced, and only its name is kept.
  if (error.auth_reason || error.error_type == "ValueError" || error.error_type == "PermissionError") {
    RpcError rejected = RpcError::WithMessage(
        "PermissionError", "peer identity provider " + name + " rejected evidence");
    rejected.auth_reason = auth::AuthFailureReason::kInvalidCredential;
    return errors::Fail(std::move(rejected));
  }
  // Anything else is a failure of the provider, not of the caller, so it carries no auth_reason.
  return errors::Fail(RpcError::WithMessage("RuntimeError", "peer identity provider " + name + " failed"));
}

RpcError redact_peer_policy_error(const RpcError& error) {
  if (error.error_type == "AuthUnavailableError") {
    RpcError out("AuthUnavailableError", "peer identity authentication unavailable");
    // The policy's own delay is kept when it gave one: 30 stays 30, and none becomes 5.
    out.retry_after_seconds = error.retry_after_seconds.value_or(5);
    return out;
  }
  RpcError out("PermissionError", "peer identity authentication rejected");
  // Only the message is hidden. The policy's reason survives, so a missing credential is still
  // told apart from an invalid one.
  out.auth_reason = error.auth_reason
                        ? error.auth_reason
                        : auth::OptionalAuthFailureReason(auth::AuthFailureReason::kInvalidCredential);
  return out;
}

// ---------------------------------------------------------------------------
// The step

namespace {

// What the provider tasks of one request hand back, and what the request
// tells tasks that have not started once it stopped waiting.
struct ProviderMailbox {
  std::mutex mu;
  std::condition_variable ready;
  // (name, outcome, ended normally)
  struct Finished {
    std::string name;
    ProviderOutcome outcome;
    bool panicked = false;
  };
  std::deque<Finished> finished;
  // Guarded by mu. A job reads it before it calls its provider; one already running is not
  // stopped, and what it posts later is never read.
  bool discarded = false;
};

struct ProviderTask {
  std::shared_ptr<ProviderMailbox> mailbox;
  std::atomic<bool> started{false};
};

// Authenticate sends this text and RefusalReason recognises it by exact comparison, so both must
// use this constant.
constexpr std::string_view kNotAcceptedMessage = "presented application credential was not accepted";
// What a wrapper answers for an anonymous caller where one is required.
constexpr std::string_view kRequiredMessage = "authentication required";

// The reason the log gives for a refusal. Most errors say it themselves. An
// authenticator that answered anonymous for a presented credential did not
// know it, and the refusal of that answer says only that it was not
// accepted: the request tells what it was. Never the credential itself.
std::string RefusalReason(const RpcError& error, const HeaderMap& headers) {
  // Only the two general messages are looked into further, and only with an auth_reason; any other
  // error already says what happened.
  if (!error.auth_reason || (error.message != kNotAcceptedMessage && error.message != kRequiredMessage)) {
    return error.message;
  }
  const std::optional<std::string_view> authorization = headers.first("authorization");
  if (!authorization) {
    return *error.auth_reason == auth::AuthFailureReason::kMissingCredential ? "no credential presented"
                                                                             : error.message;
  }
  // Only this one header is passed on, so that the auth code's own parsing decides what counts as
  // a bearer token.
  const std::vector<auth::HeaderView> views = {{"authorization", *authorization}};
  const auth::AuthRequest request{.method = "", .headers = views, .peer_addr = std::nullopt};
  if (auth::extract_bearer(request)) return "unknown bearer token";
  return "authorization header is not a bearer token";
}

bool PresentsApplicationCredential(const HttpState& state, const HeaderMap& headers) {
  if (headers.contains("authorization")) return true;
  // Configured credential headers count as much as authorization: without them, a wrong key in
  // such a header would pass as an anonymous call.
  for (const std::string& name : state.credential_headers) {
    if (is_header_name(name) && headers.contains(name)) return true;
  }
  return false;
}

// The remote IP alone: no port, IPv6 without brackets.
std::optional<std::string> AddressWithoutPort(const std::optional<std::string>& peer_addr) {
  if (!peer_addr) return std::nullopt;
  const std::string& text = *peer_addr;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos) return text.substr(1, close - 1);
    return text;
  }
  const size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

Result<AuthenticatedCaller> Authenticate(const std::optional<std::string>& peer_addr,
                                         const HttpState& state, std::string_view method,
                                         const HeaderMap& headers) {
  // Taken before the callback runs, so time spent there leaves the providers less.
  const Clock::time_point deadline = saturating_deadline(Clock::now(), state.request_timeout);

  // Application authentication; the callback's view of the headers is made
  // only when there is a callback to see it.
  auth::AuthContext application = auth::AuthContext::Anonymous();
  // Kept instead of returned, since the peer policy may still authenticate a caller who brought no
  // application credential.
  std::optional<RpcError> pending_application_error;
  if (state.authenticate) {
    const auto auth_headers = collect_auth_request_headers(headers);
    std::vector<auth::HeaderView> views;
    views.reserve(auth_headers.size());
    for (const auto& [name, value] : auth_headers) views.emplace_back(name, value);
    auth::AuthRequest request{.method = method, .headers = views, .peer_addr = std::nullopt};
    if (peer_addr) request.peer_addr = *peer_addr;
    Result<auth::AuthContext> verdict = (*state.authenticate)(request);
    if (verdict) {
      application = std::move(*verdict);
    } else if (verdict.error().auth_reason == auth::AuthFailureReason::kMissingCredential &&
               state.peer_authenticate) {
      pending_application_error = std::move(verdict).error();
    } else {
      return errors::Fail(std::move(verdict).error());
    }
  }

  // A credential that was presented must have been accepted.
  if (state.authenticate && !application.authenticated && PresentsApplicationCredential(state, headers)) {
    // Also reached when the callback reported a missing credential although one of the credential
    // headers is there: the pending error then gives way to this refusal.
    RpcError refused("PermissionError", kNotAcceptedMessage);
    refused.auth_reason = auth::AuthFailureReason::kInvalidCredential;
    return errors::Fail(std::move(refused));
  }

  // The providers' view of the request.
  TAZU_ASSIGN_OR_RETURN(auto peer_headers, collect_peer_resolution_headers(headers));
  std::optional<std::string> host;
  if (auto value = headers.first("host"); value && is_visible_header_value(*value))
    host = std::string(*value);
  TAZU_ASSIGN_OR_RETURN(identity::PeerResolutionContext context,
                        identity::PeerResolutionContext::New("http"));
  context = std::move(context)
                .with_peer_addresses(AddressWithoutPort(peer_addr), std::nullopt)
                .with_source_endpoint(peer_addr)
                .with_destination_and_service(std::nullopt, state.peer_server_name)
                .with_host(std::move(host));
  TAZU_ASSIGN_OR_RETURN(context, std::move(context).with_headers(peer_headers));
  // Tells the providers how long they have; the wait below ends at the same moment whether they
  // heed it or not.
  context.set_deadline(deadline);

  // Start the providers; without a permit a provider is unavailable.
  std::vector<identity::PeerIdentityResult> results;
  std::set<std::string> pending;
  auto mailbox = std::make_shared<ProviderMailbox>();
  std::vector<std::shared_ptr<ProviderTask>> tasks;
  // Whatever way the step ends, tasks not started yet never run.
  struct Discard {
    std::shared_ptr<ProviderMailbox> mailbox;
    // Needed for the early returns below, such as a rejection by one provider while others are
    // still queued. Setting the flag twice does no harm.
    ~Discard() {
      std::lock_guard lock(mailbox->mu);
      mailbox->discarded = true;
    }
  } discard{mailbox};
  const auto& providers = state.peer_identity_providers;
  if (providers && !providers->empty()) {
    for (const identity::PeerIdentityProvider& provider : *providers) {
      std::string name = provider.name;
      // Nothing is queued without a permit, so a busy pool answers at once rather than making
      // requests line up.
      if (!state.peer_provider_pool->try_acquire()) {
        TAZU_ASSIGN_OR_RETURN(auto unavailable, identity::PeerIdentityResult::New(
                                                    name, identity::PeerIdentityStatus::kUnavailable));
        results.push_back(std::move(unavailable));
        continue;
      }
      // Entered before the job can run. The set holds a name once, so providers need distinct
      // names.
      pending.insert(name);
      auto task = std::make_shared<ProviderTask>();
      task->mailbox = mailbox;
      tasks.push_back(task);
      std::shared_ptr<PeerProviderPool> pool = state.peer_provider_pool;
      // The job owns copies of all it uses and no reference to this request, which may have been
      // answered by the time it runs.
      pool->run([pool, task, name, context, resolve = provider.resolve]() mutable {
        {
          std::lock_guard lock(task->mailbox->mu);
          if (task->mailbox->discarded) {
            // The permit was taken when the job was queued, so it goes back even though the
            // provider never ran.
            pool->release();
            return;
          }
          task->started = true;
        }
        // The error only fills the place until resolve answers. If resolve throws, panicked is set
        // and the outcome is not looked at.
        ProviderMailbox::Finished finished{name, errors::Fail("RuntimeError", "no outcome"), false};
        try {
          finished.outcome = resolve(context);
        } catch (...) {
          finished.panicked = true;
        }
        // Given back before the result is posted, so a request that has seen the result finds the
        // permit free again.
        pool->release();
        std::lock_guard lock(task->mailbox->mu);
        task->mailbox->finished.push_back(std::move(finished));
        task->mailbox->ready.notify_all();
      });
    }
  }

  // Wait for the started providers, no longer than the deadline.
  auto take = [&](ProviderMailbox::Finished finished) -> Result<void> {
    if (finished.panicked)
      return errors::Fail("RuntimeError", "peer identity provider task failed");
    return record_http_peer_provider_result(results, pending, std::move(finished.name),
                                            std::move(finished.outcome));
  };
  size_t outstanding = tasks.size();
  while (!pending.empty() && outstanding > 0) {
    std::unique_lock lock(mailbox->mu);
    // Past the deadline this still returns true while results are queued, so those are taken
    // before the loop gives up.
    if (!mailbox->ready.wait_until(lock, deadline, [&] { return !mailbox->finished.empty(); }))
      break;
    ProviderMailbox::Finished finished = std::move(mailbox->finished.front());
    mailbox->finished.pop_front();
    // results and pending belong to this thread alone, so recording needs no lock and does not
    // hold up providers that want to post.
    lock.unlock();
    --outstanding;
    TAZU_RETURN_NOT_OK(take(std::move(finished)));
  }
  // Whatever has finished by now counts; the rest is unavailable.
  std::deque<ProviderMailbox::Finished> late;
  {
    // Collecting and discarding happen under one lock, so each result is either in late or too
    // late; none falls between.
    std::lock_guard lock(mailbox->mu);
    late.swap(mailbox->finished);
    mailbox->discarded = true;
  }
  for (auto& finished : late) TAZU_RETURN_NOT_OK(take(std::move(finished)));
  // Left are providers still running or never started. If a and b answered and c did not, only c
  // is added here.
  for (const std::string& name : std::set<std::string>(pending)) {
    TAZU_ASSIGN_OR_RETURN(auto unavailable, identity::PeerIdentityResult::New(
                                                name, identity::PeerIdentityStatus::kUnavailable));
    results.push_back(std::move(unavailable));
  }

  TAZU_ASSIGN_OR_RETURN(identity::PeerEvidenceSet evidence,
                        identity::PeerEvidenceSet::New(std::move(results)));
  auto shared = std::make_shared<const identity::PeerEvidenceSet>(std::move(evidence));

  auth::AuthContext final_context = std::move(application);
  if (state.peer_authenticate) {
    Result<auth::AuthContext> verdict = (*state.peer_authenticate)(*shared, final_context);
    // Only the policy's errors are redacted here; those of the providers were already reworded
    // when they were recorded.
    if (!verdict) return errors::Fail(redact_peer_policy_error(verdict.error()));
    final_context = std::move(*verdict);
  }
  // Judged after the policy, which had its chance to accept the caller. If nobody did, the
  // application's first answer stands.
  if (!final_context.authenticated && pending_application_error) {
    return errors::Fail(std::move(*pending_application_error));
  }
  return AuthenticatedCaller{std::move(final_context), std::move(shared)};
}

}  // namespace

AuthenticationOutcome authenticate_request_from_peer(const std::optional<std::string>& peer_addr,
                                                     const HttpState& state, std::string_view method,
                                                     const HeaderMap& headers) {
  Result<AuthenticatedCaller> caller = Authenticate(peer_addr, state, method, headers);
  // The response is built from the error, while the more exact reason goes along separately for
  // the log.
  if (!caller)
    return auth_failure_response(state, caller.error(), RefusalReason(caller.error(), headers));
  return std::move(*caller);
}

// Returns nothing when the caller is accepted and the finished refusal otherwise.
std::optional<HttpResponse> authenticate_head(const HttpState& state, HttpRequest& request,
                                              std::string_view method) {
  AuthenticationOutcome outcome =
      authenticate_request_from_peer(request.peer_addr, state, method, request.headers);
  if (auto* refused = std::get_if<HttpResponse>(&outcome)) return std::move(*refused);
  request.authenticated =
      std::make_shared<const AuthenticatedCaller>(std::get<AuthenticatedCaller>(std::move(outcome)));
  // Remembered because acceptance for one method says nothing about another: the callback is given
  // the method's name.
  request.authenticated_as = std::string(method);
  return std::nullopt;
}

HeadStep authenticate_method_head(std::shared_ptr<const HttpState> state) {
  return [state = std::move(state)](HttpRequest& request) {
    // Read when the step runs, not when it is made, so the route's parameters must be on the
    // request by then.
    return authenticate_head(*state, request, request.params["method"]);
  };
}

HeadStep authenticate_head_as(std::shared_ptr<const HttpState> state, std::string method) {
  return [state = std::move(state), method = std::move(method)](HttpRequest& request) {
    return authenticate_head(*state, request, method);
  };
}

AuthenticationOutcome authenticated_caller(const HttpState& state, const HttpRequest& request,
                                           std::string_view method) {
  // Hands out a copy, so the stored caller stays for later use. For another method the whole
  // authentication runs again, callbacks and providers included.
  if (request.authenticated && request.authenticated_as == method) return *request.authenticated;
  return authenticate_request_from_peer(request.peer_addr, state, method, request.headers);
}

}  // namespace tazu_rpc::http
