// The authentication step of the HTTP call routes, with test callbacks and
// providers.
#include "tazu_rpc/http/authenticate.h"

#include <latch>

#include <gtest/gtest.h>

#include "tazu_rpc/http/state.h"
#include "tazu_rpc/server/rpc_server.h"

namespace tazu_rpc::http {
namespace {

using namespace std::chrono_literals;
namespace identity = auth::identity;

auth::AuthContext Alice() {
  auth::AuthContext context;
  context.domain = "bearer";
  context.principal = "alice";
  context.authenticated = true;
  return context;
}

RpcError WithReason(std::string_view type, std::string_view message, auth::AuthFailureReason reason) {
  RpcError e(type, message);
  e.auth_reason = reason;
  return e;
}

// "Bearer good" is alice; "Bearer down" is unavailable; "Bearer missing"
// reports a missing credential; other bearer tokens are refused; anything
// else is anonymous.
Result<auth::AuthContext> TestCallback(const auth::AuthRequest& request) {
  auto token = auth::extract_bearer(request);
  if (!token) {
    if (request.header("x-no-credential")) {
      return errors::Fail(WithReason("PermissionError", "no credential",
                                     auth::AuthFailureReason::kMissingCredential));
    }
    return auth::AuthContext::Anonymous();
  }
  if (*token == "good") return Alice();
  if (*token == "down") return errors::Fail("AuthUnavailableError", "later");
  if (*token == "missing") {
    return errors::Fail(WithReason("PermissionError", "no credential",
                                   auth::AuthFailureReason::kMissingCredential));
  }
  return errors::Fail(
      WithReason("PermissionError", "unknown token", auth::AuthFailureReason::kInvalidCredential));
}

HeaderMap Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  HeaderMap headers;
  for (const auto& [name, value] : fields) headers.append(name, value);
  return headers;
}

std::shared_ptr<const HttpState> State(HttpStateBuilder builder) {
  auto state = std::move(builder).server(server::RpcServerBuilder::New("srv").build()).build();
  EXPECT_TRUE(state.has_value());
  return *state;
}

// The refusal's status and reason header, or 200 and the principal.
struct Verdict {
  int status = 0;
  std::string reason_or_principal;
  std::string body;
  std::string retry_after;
};

Verdict Step(const HttpState& state, const HeaderMap& headers,
             std::optional<std::string> peer = "192.0.2.7:51234") {
  AuthenticationOutcome outcome = authenticate_request_from_peer(peer, state, "echo", headers);
  if (auto* caller = std::get_if<AuthenticatedCaller>(&outcome)) {
    EXPECT_NE(caller->evidence, nullptr);
    return {200, caller->context.principal, "", ""};
  }
  const HttpResponse& response = std::get<HttpResponse>(outcome);
  return {response.status, std::string(response.headers.first("tazu-auth-reason").value_or("")),
          std::string(response.body.begin(), response.body.end()),
          std::string(response.headers.first("retry-after").value_or(""))};
}

identity::PeerIdentityProvider Provider(std::string name,
                                        std::function<Result<identity::PeerIdentityResult>()> fn,
                                        std::atomic<int>* calls = nullptr) {
  return {name, [fn, calls](const identity::PeerResolutionContext&) {
            if (calls) (*calls)++;
            return fn();
          }};
}

TEST(HttpAuthenticate, ApplicationCallbackAndHeaderChecks) {
  auto state = State(HttpStateBuilder().authenticate(TestCallback));
  HeaderMap names128, names129;
  for (int i = 0; i < 129; ++i) {
    if (i < 128) names128.append("x-h" + std::to_string(i), "v");
    names129.append("x-h" + std::to_string(i), "v");
  }
  const struct {
    const char* name;
    HeaderMap headers;
    int status;
    const char* reason_or_principal;
  } cases[] = {
      {"accepted bearer", Headers({{"authorization", "Bearer good"}}), 200, "alice"},
      {"refused bearer", Headers({{"authorization", "Bearer nope"}}), 401, "invalid_credential"},
      {"presented but anonymous", Headers({{"authorization", "Basic YTpi"}}), 401, "invalid_credential"},
      {"nothing presented", Headers({}), 200, ""},
      {"unavailable", Headers({{"authorization", "Bearer down"}}), 503, ""},
      {"non-text value", Headers({{"x-a", "caf\xc3\xa9"}}), 401, "insufficient_scope"},
      {"tab in a value", Headers({{"x-a", "a\tb"}}), 401, "unauthorized"},
      {"128 names", names128, 200, ""},
      {"129 names", names129, 401, "insufficient_scope"},
      {"missing credential without a peer callback", Headers({{"authorization", "Bearer missing"}}),
       401, "missing_credential"},
  };
  for (const auto& c : cases) {
    Verdict verdict = Step(*state, c.headers);
    EXPECT_EQ(verdict.status, c.status) << c.name << " " << verdict.body;
    EXPECT_EQ(verdict.reason_or_principal, c.reason_or_principal) << c.name;
  }
  EXPECT_NE(Step(*state, Headers({{"authorization", "Basic YTpi"}}))
                .body.find("presented application credential was not accepted"),
            std::string::npos);
  EXPECT_EQ(Step(*state, Headers({{"authorization", "Bearer down"}})).retry_after, "5");

  // A configured credential header counts as presenting a credential.
  auto proxied =
      State(HttpStateBuilder().authenticate(TestCallback).credential_headers({"x-forwarded-user"}));
  EXPECT_EQ(Step(*proxied, Headers({{"x-forwarded-user", "bob"}})).status, 401);
  EXPECT_EQ(Step(*state, Headers({{"x-forwarded-user", "bob"}})).status, 200);
}

TEST(HttpAuthenticate, TheCallbackSeesGroupedHeadersAndThePeer) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::optional<std::string> peer;
  auto state = State(
      HttpStateBuilder().authenticate([&](const auth::AuthRequest& r) -> Result<auth::AuthContext> {
        for (const auto& [name, value] : r.headers) seen.emplace_back(name, value);
        if (r.peer_addr) peer = std::string(*r.peer_addr);
        return auth::AuthContext::Anonymous();
      }));
  HeaderMap headers = Headers({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_EQ(Step(*state, headers, "[::1]:5").status, 200);
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(peer, "[::1]:5");
  // Values that are not visible ASCII are left out of the callback's view.
  EXPECT_EQ(collect_auth_request_headers(Headers({{"a", "\x01"}, {"b", "ok"}})),
            (std::vector<std::pair<std::string, std::string>>{{"b", "ok"}}));
}

TEST(HttpAuthenticate, Providers) {
  auto unavailable = [] { return errors::Fail("AuthUnavailableError", "daemon down"); };
  auto rejects = [] { return errors::Fail("ValueError", "secret detail"); };
  auto fails = [] { return errors::Fail("RuntimeError", "broken"); };
  auto throws = []() -> Result<identity::PeerIdentityResult> { throw std::runtime_error("boom"); };
  auto mislabelled = [] {
    return identity::PeerIdentityResult::New("other", identity::PeerIdentityStatus::kNoMatch);
  };
  const struct {
    const char* name;
    std::function<Result<identity::PeerIdentityResult>()> provider;
    int status;
    const char* body_part;
  } cases[] = {
      {"unavailable", unavailable, 200, ""},
      {"rejects", rejects, 401, "peer identity provider p rejected evidence"},
      {"fails", fails, 500, "internal error during authentication"},
      {"throws", throws, 500, "internal error during authentication"},
      {"answers for another", mislabelled, 500, ""},
  };
  for (const auto& c : cases) {
    auto state = State(HttpStateBuilder().peer_identity_providers({Provider("p", c.provider)}));
    Verdict verdict = Step(*state, Headers({}));
    EXPECT_EQ(verdict.status, c.status) << c.name;
    EXPECT_NE(verdict.body.find(c.body_part), std::string::npos) << c.name << ": " << verdict.body;
    EXPECT_EQ(verdict.body.find("secret detail"), std::string::npos);
  }

  // An unavailable application answer stops the step before any provider runs.
  std::atomic<int> calls{0};
  auto with_callback = State(HttpStateBuilder()
                                 .authenticate(TestCallback)
                                 .peer_identity_providers({Provider("p", unavailable, &calls)}));
  EXPECT_EQ(Step(*with_callback, Headers({{"authorization", "Bearer down"}})).status, 503);
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpAuthenticate, SlowProvidersAndPermits) {
  std::latch release(1);
  std::atomic<int> slow_calls{0}, second_calls{0};
  std::map<std::string, identity::PeerIdentityStatus> statuses;
  auto record = [&](const identity::PeerEvidenceSet& evidence,
                    const auth::AuthContext& base) -> Result<auth::AuthContext> {
    statuses = evidence.statuses();
    return base;
  };
  auto slow = [&]() -> Result<identity::PeerIdentityResult> {
    release.wait();
    return identity::PeerIdentityResult::New("slow", identity::PeerIdentityStatus::kNoMatch);
  };
  auto second = [] {
    return identity::PeerIdentityResult::New("second", identity::PeerIdentityStatus::kNoMatch);
  };
  // One permit, two providers: the second finds none and does not run; the
  // first is held past the deadline and recorded unavailable.
  auto state = State(HttpStateBuilder()
                         .request_timeout(100ms)
                         .peer_identity_concurrency(1)
                         .peer_authenticate(record)
                         .peer_identity_providers({Provider("slow", slow, &slow_calls),
                                                   Provider("second", second, &second_calls)}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Step(*state, Headers({})).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(second_calls.load(), 0);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses["slow"], identity::PeerIdentityStatus::kUnavailable);
  EXPECT_EQ(statuses["second"], identity::PeerIdentityStatus::kUnavailable);
  // The held provider still has the permit: a second request finds none.
  statuses.clear();
  EXPECT_EQ(Step(*state, Headers({})).status, 200);
  EXPECT_EQ(slow_calls.load(), 1);
  release.count_down();

  // A timeout too large for the clock saturates instead of overflowing.
  auto endless = State(HttpStateBuilder()
                           .request_timeout(std::chrono::nanoseconds::max())
                           .peer_identity_providers({Provider("second", second)}));
  EXPECT_EQ(Step(*endless, Headers({})).status, 200);
  EXPECT_EQ(saturating_deadline(std::chrono::steady_clock::now(), std::chrono::nanoseconds::max()),
            std::chrono::steady_clock::time_point::max());
}

TEST(HttpAuthenticate, PeerCallback) {
  auto no_match = [] {
    return identity::PeerIdentityResult::New("p", identity::PeerIdentityStatus::kNoMatch);
  };
  auto build = [&](identity::PeerAuthenticateFn peer) {
    return State(HttpStateBuilder()
                     .authenticate(TestCallback)
                     .peer_authenticate(std::move(peer))
                     .peer_identity_providers({Provider("p", no_match)}));
  };
  auto accepts = build(
      [](const identity::PeerEvidenceSet&, const auth::AuthContext&) -> Result<auth::AuthContext> {
        auth::AuthContext context = Alice();
        context.principal = "peer-bob";
        return context;
      });
  auto passes = build([](const identity::PeerEvidenceSet&,
                         const auth::AuthContext& base) -> Result<auth::AuthContext> { return base; });
  auto unavailable = build(
      [](const identity::PeerEvidenceSet&, const auth::AuthContext&) -> Result<auth::AuthContext> {
        return errors::Fail("AuthUnavailableError", "policy store down");
      });
  auto rejects = build(
      [](const identity::PeerEvidenceSet&, const auth::AuthContext&) -> Result<auth::AuthContext> {
        return errors::Fail(WithReason("PermissionError", "policy secret",
                                       auth::AuthFailureReason::kExpiredCredential));
      });
  const HeaderMap missing = Headers({{"x-no-credential", "1"}});
  EXPECT_EQ(Step(*accepts, missing).reason_or_principal, "peer-bob");
  Verdict pending = Step(*passes, missing);
  EXPECT_EQ(pending.status, 401);
  EXPECT_EQ(pending.reason_or_principal, "missing_credential");
  EXPECT_NE(pending.body.find("no credential"), std::string::npos);
  // With an Authorization header the presented-credential check decides.
  EXPECT_EQ(Step(*accepts, Headers({{"authorization", "Bearer missing"}})).reason_or_principal,
            "invalid_credential");
  Verdict down = Step(*unavailable, missing);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.retry_after, "5");
  Verdict refused = Step(*rejects, Headers({}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.reason_or_principal, "expired_credential");
  EXPECT_NE(refused.body.find("peer identity authentication rejected"), std::string::npos);
  EXPECT_EQ(refused.body.find("policy secret"), std::string::npos);
}

}  // namespace
}  // namespace tazu_rpc::http
