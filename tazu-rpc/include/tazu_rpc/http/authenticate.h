// The authentication step of the HTTP routes that carry calls.
//
// authenticate_request_from_peer decides who the caller of one request is,
// before the route reads its body. It combines, in order:
//   1. the state's application callback (bearer tokens, JWTs, ...), which
//      sees the route's method name, the request headers and the peer
//      address;
//   2. the state's peer identity providers, each given a
//      PeerResolutionContext of the request; their results form the
//      request's PeerEvidenceSet;
//   3. the optional peer authenticate callback, which maps the evidence and
//      the application result to the final AuthContext.
// It answers the context and the evidence, or the finished 401, 503 or 500
// answer of auth_failure_response, which the route returns unchanged.
//
// The callbacks run on the calling thread (a route job of the blocking
// pool). Providers run on a pool of their own (PeerProviderPool), bounded by
// the state's peer-identity permits: a provider that finds no free permit is
// recorded as unavailable without running, and the step waits for the others
// no longer than its deadline (the state's request timeout). A provider still
// running then finishes in the background, keeps its permit until it returns,
// and its outcome is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/auth_context.h"
#include "tazu_rpc/clocks.h"
#include "tazu_rpc/errors.h"
#include "tazu_rpc/http/headers.h"
#include "tazu_rpc/http/response.h"
#include "tazu_rpc/http/router.h"

namespace tazu_rpc::http {

struct HttpState;

inline constexpr size_t kDefaultPeerIdentityConcurrency = 32;

// The threads that run peer identity providers, and the permits that bound
// how many run at once for one state. Threads start on demand, at most one
// per permit, and end after a while without work. Shared by every request of
// the state; jobs still queued when the pool goes are dropped.
class PeerProviderPool {
 public:
  explicit PeerProviderPool(size_t permits);
  ~PeerProviderPool();
  PeerProviderPool(const PeerProviderPool&) = delete;
  PeerProviderPool& operator=(const PeerProviderPool&) = delete;

  // Takes a permit without waiting; false when none is free.
  bool try_acquire();
  void release();
  // Runs `job` on a pool thread. The caller holds a permit for it.
  void run(std::function<void()> job);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The caller of a request, or the answer that refuses it.
struct AuthenticatedCaller {
  auth::AuthContext context;
  auth::SharedPeerEvidence evidence;
};
using AuthenticationOutcome = std::variant<AuthenticatedCaller, HttpResponse>;

// The step. `peer_addr` is the client's socket address text ("1.2.3.4:5",
// "[::1]:5"), absent when the server reports none.
AuthenticationOutcome authenticate_request_from_peer(const std::optional<std::string>& peer_addr,
                                                     const HttpState& state, std::string_view method,
                                                     const HeaderMap& headers);

// The step run on the head, before the body is read (a route's HeadStep):
// a refusal is answered then, the body unread; an accepted caller is kept
// in the request for `method`, so that the route's authenticated_caller
// takes it and the callbacks run once per request.
std::optional<HttpResponse> authenticate_head(const HttpState& state, HttpRequest& request,
                                              std::string_view method);

// The head steps of the routes that authenticate: as the route's {method}
// parameter, or as a fixed method name.
HeadStep authenticate_method_head(std::shared_ptr<const HttpState> state);
HeadStep authenticate_head_as(std::shared_ptr<const HttpState> state, std::string method);

// The caller of a route authenticating as `method`: the one the head step
// accepted for that method, else the step's outcome now.
AuthenticationOutcome authenticated_caller(const HttpState& state, const HttpRequest& request,
                                           std::string_view method);

// The headers handed to the application callback: every visible-ASCII value
// (tab allowed) of every header, grouped by name in order of the name's
// first appearance, each name's values in their order.
std::vector<std::pair<std::string, std::string>> collect_auth_request_headers(const HeaderMap& headers);

// One entry per distinct name in order of first appearance with all its
// values; "PermissionError" "non-text peer identity header" for a value
// outside visible ASCII and tab.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> collect_peer_resolution_headers(
    const HeaderMap& headers);

// The outcome of one provider task: its result or its error.
using ProviderOutcome = Result<auth::identity::PeerIdentityResult>;

// Records one finished provider task under `name` (see the cases in the
// source); an error fails the step.
Result<void> record_http_peer_provider_result(std::vector<auth::identity::PeerIdentityResult>& results,
                                              std::set<std::string>& pending, std::string name,
                                              ProviderOutcome outcome);

// The client-safe error for an error of the peer authenticate callback.
RpcError redact_peer_policy_error(const RpcError& error);

// now + timeout, saturated at the clock's maximum (tazu_rpc/clocks.h).
using tazu_rpc::saturating_deadline;

}  // namespace tazu_rpc::http
