// TCP peer identity resolution with fake providers held by latches: the
// thread-free fast path, duplicates, the slot limit, late and failing
// providers, what the providers see, and the redaction of refusals.
#include "tazu_rpc/tcp/identity_resolution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tazu_rpc/auth/identity/evidence_set.h"
#include "tazu_rpc/auth/identity/peer_authenticator.h"
#include "tazu_rpc/auth/identity/resolution_context.h"
#include "tazu_rpc/auth/spiffe_proxy.h"

namespace tazu_rpc::tcp {
namespace {

using auth::identity::PeerAssurance;
using auth::identity::PeerEvidenceSet;
using auth::identity::PeerIdentity;
using auth::identity::PeerIdentityProvider;
using auth::identity::PeerIdentityResult;
using auth::identity::PeerIdentityStatus;
using auth::identity::PeerResolutionContext;
using auth::identity::PeerSubjectKind;
using io::IoErrorKind;
using namespace std::chrono_literals;

ConnectionAddresses Direct() {
  return {"127.0.0.1:7001", std::nullopt, *net::SocketAddress::Parse("127.0.0.1:40000"), std::nullopt};
}

// Builds a successful answer whose identity carries the given provider name. The resolver compares
// that name with the one the provider is registered under, so a test can provoke a mismatch by
// passing another. Both results are dereferenced unchecked, so the arguments must be valid.
PeerIdentityResult AvailableFor(const std::string& provider, const std::string& subject) {
  return PeerIdentityResult::Available(
      *(*PeerIdentity::New(provider, "local", PeerAssurance::kLocalDaemon, "issuer", "tcp"))
           .with_verified_subject(PeerSubjectKind::kUser, subject));
}

// Starts threads like spawn_detached and counts them.
struct CountingSpawner {
  // Shared, so that each spawner from get() holds the counter itself and copies of it add to the
  // same number.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  threads::ThreadSpawner get() const {
    return [started = started](std::string name, threads::ThreadBody body) {
      // Counted before the start is tried: zero means that no thread was even asked for.
      ++*started;
      return threads::spawn_detached(std::move(name), std::move(body));
    };
  }
};

// Leaves the other options at their defaults, with no authenticate callback, so the tests using it
// look at provider evidence and not at a caller's authentication.
TcpIdentityOptions WithProviders(std::vector<PeerIdentityProvider> providers) {
  TcpIdentityOptions options;
  options.providers = std::make_shared<const std::vector<PeerIdentityProvider>>(std::move(providers));
  return options;
}

// Waits (bounded) until no provider thread holds a slot of `slots`.
bool SlotsDrained(const ResolverSlots& slots) {
  for (int i = 0; i < 20000 && slots.running() != 0; ++i) std::this_thread::sleep_for(1ms);
  return slots.running() == 0;
}

// With no providers there is nothing to wait for, so both resolutions must finish on the calling
// thread, with or without a callback.
TEST(TcpIdentityResolution, FastPathAndCallbackWithoutProviders) {
  auto slots = std::make_shared<ResolverSlots>(64);
  CountingSpawner spawner;
  TcpIdentityOptions options;
  options.auth.domain = "base";
  options.auth.principal = "someone";
  auto plain = resolve_tcp_identity(Direct(), options, slots, std::nullopt, spawner.get());
  ASSERT_TRUE(plain) << plain.error().ToString();
  // Without a callback the configured base context is the caller, unchanged, and the evidence is
  // an empty set, not a null pointer.
  EXPECT_EQ(plain->auth, options.auth);
  ASSERT_TRUE(plain->peer_evidence);
  EXPECT_TRUE(plain->peer_evidence->statuses().empty());

  // A callback alone sees only the transport's own evidence; still no thread.
  std::optional<std::vector<std::string>> seen;
  options.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
      [&](const PeerEvidenceSet& evidence, const auth::AuthContext& base) -> Result<auth::AuthContext> {
        // Tells a callback that ran and saw no evidence (an empty list) from one that never ran
        // (no value).
        seen.emplace();
        for (const auto& [name, status] : evidence.statuses()) seen->push_back(name);
        auth::AuthContext caller = base;
        caller.authenticated = true;
        return caller;
      });
  // The fourth argument is evidence the transport itself gathered; it reaches the callback under
  // its provider name, "spiffe", although no such provider is registered.
  auto with_callback =
      resolve_tcp_identity(Direct(), options, slots, AvailableFor("spiffe", "w"), spawner.get());
  ASSERT_TRUE(with_callback) << with_callback.error().ToString();
  EXPECT_TRUE(with_callback->auth.authenticated);
  EXPECT_EQ(seen, std::vector<std::string>{"spiffe"});
  // Covers both resolutions above, since they share the counter.
  EXPECT_EQ(*spawner.started, 0);
}

TEST(TcpIdentityResolution, ProvidersSeeTheConnectionAndAnswerOnNamedThreads) {
  // Each provider runs on its own thread, so the two callbacks can write these locals at the same
  // time; the mutex guards them.
  std::mutex mu;
  std::vector<std::string> thread_names;
  std::optional<PeerResolutionContext> context_seen;
  // The name is captured by copy because the inner lambda outlives this call; the shared locals
  // are captured by reference and must outlive the provider threads.
  const auto provider = [&](std::string name) {
    return PeerIdentityProvider{name, [&, name](const PeerResolutionContext& context) {
                                  std::lock_guard lock(mu);
                                  thread_names.push_back(threads::current_thread_name());
                                  // The last provider to run overwrites the other's context.
                                  // Either will do, as the checks below concern the connection and
                                  // not the provider.
                                  context_seen = context;
                                  return Result<PeerIdentityResult>(AvailableFor(name, "u-" + name));
                                }};
  };
  TcpIdentityOptions options = WithProviders({provider("zeta"), provider("alpha")});
  options.server_name = "gateway.example";
  ConnectionAddresses addresses = Direct();
  addresses.local_address = "198.51.100.2:443";
  addresses.asserted_peer_address = "192.0.2.7:40000";
  auto slots = std::make_shared<ResolverSlots>(64);
  // Taken before the call so that it gives a lower bound for the deadline.
  const auto before = std::chrono::steady_clock::now();
  auto resolved = resolve_tcp_identity(addresses, options, slots, std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().ToString();
  // Providers add evidence but do not by themselves authenticate anyone: without a callback the
  // caller stays anonymous.
  EXPECT_EQ(resolved->auth, auth::AuthContext::Anonymous());
  EXPECT_EQ(resolved->peer_evidence->status("alpha"), PeerIdentityStatus::kAvailable);
  EXPECT_EQ(resolved->peer_evidence->status("zeta"), PeerIdentityStatus::kAvailable);
  // Waiting comes before the locals are read without the lock: by then both provider threads have
  // let go of their slots.
  ASSERT_TRUE(SlotsDrained(*slots));

  // The threads run in no fixed order, so the names are sorted before the comparison.
  std::sort(thread_names.begin(), thread_names.end());
  EXPECT_EQ(thread_names,
            (std::vector<std::string>{"tazu-tcp-identity-alpha", "tazu-tcp-identity-zeta"}));
  ASSERT_TRUE(context_seen);
  EXPECT_EQ(context_seen->transport(), "tcp");
  EXPECT_EQ(context_seen->immediate_peer(), "127.0.0.1:40000");
  EXPECT_EQ(context_seen->asserted_peer(), "192.0.2.7:40000");
  // The source endpoint stays the direct peer even when a proxy asserts another address; the
  // asserted one is reported separately.
  EXPECT_EQ(context_seen->source_endpoint(), "127.0.0.1:40000");
  EXPECT_EQ(context_seen->destination_address(), "198.51.100.2:443");
  EXPECT_EQ(context_seen->service_name(), "gateway.example");
  // Compared as parsed JSON, so key order does not matter. proxy_protocol_v2 is true although the
  // options do not require a proxy, because the connection carries an asserted peer address.
  EXPECT_EQ(nlohmann::json(context_seen->metadata()),
            nlohmann::json::parse(
                R"({"direct_tls":false,"proxy_protocol_v2":true,"remote_addr":"127.0.0.1:40000"})"));
  // The providers learn the resolution's deadline.
  ASSERT_TRUE(context_seen->deadline());
  // The default identity timeout is 5 seconds. The deadline was set somewhere between `before` and
  // now, so it must lie between those two times plus 5 seconds; no exact clock value is needed.
  EXPECT_GE(*context_seen->deadline(), before + 5s);
  EXPECT_LE(*context_seen->deadline(), std::chrono::steady_clock::now() + 5s);
}

// The repeated "a" is not next to its twin, so comparing neighbours would miss it. The zero thread
// count shows that the whole list is checked before the first provider starts.
TEST(TcpIdentityResolution, DuplicatesFailBeforeAnyProviderRuns) {
  const auto answer = [](const PeerResolutionContext&) {
    return Result<PeerIdentityResult>(AvailableFor("a", "u"));
  };
  CountingSpawner spawner;
  auto resolved =
      resolve_tcp_identity(Direct(), WithProviders({{"a", answer}, {"b", answer}, {"a", answer}}),
                           std::make_shared<ResolverSlots>(64), std::nullopt, spawner.get());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(resolved.error().ToString(), "duplicate peer identity provider");
  EXPECT_EQ(*spawner.started, 0);
}

TEST(TcpIdentityResolution, LateProviderKeepsItsSlotAndTheNextConnectionSkipsIt) {
  // The latches are shared and captured by value because the detached provider thread goes on
  // after the resolution that started it has returned.
  auto release = std::make_shared<std::latch>(1);
  auto returned = std::make_shared<std::latch>(1);
  TcpIdentityOptions options =
      WithProviders({{"slow", [release, returned](const PeerResolutionContext&) {
                        release->wait();
                        returned->count_down();
                        return Result<PeerIdentityResult>(AvailableFor("slow", "late"));
                      }}});
  // The provider is blocked on its latch, so the 20 ms run out for certain; with a single slot,
  // that one thread fills the limit.
  options.identity_timeout = 20ms;
  options.max_concurrent_resolutions = 1;
  auto slots = std::make_shared<ResolverSlots>(options.max_concurrent_resolutions);

  auto first = resolve_tcp_identity(Direct(), options, slots, std::nullopt);
  ASSERT_TRUE(first) << first.error().ToString();
  // Lateness is no failure: the resolution succeeds and marks the provider unavailable.
  EXPECT_EQ(first->peer_evidence->status("slow"), PeerIdentityStatus::kUnavailable);
  // The slot belongs to the running thread and not to the resolution, so giving up the wait does
  // not free it. This is what bounds the threads that stuck providers can pile up.
  EXPECT_EQ(slots->running(), 1u);

  CountingSpawner spawner;
  // With 1 of 1 slots taken, the provider is reported unavailable without a thread being started,
  // and the connection itself still resolves.
  auto second = resolve_tcp_identity(Direct(), options, slots, std::nullopt, spawner.get());
  ASSERT_TRUE(second) << second.error().ToString();
  EXPECT_EQ(second->peer_evidence->status("slow"), PeerIdentityStatus::kUnavailable);
  EXPECT_EQ(*spawner.started, 0);

  // The order matters: `returned` counts down before the provider has handed back its result, so
  // the slot may still be held after the wait and has to be polled for.
  release->count_down();
  returned->wait();
  EXPECT_TRUE(SlotsDrained(*slots));
}

TEST(TcpIdentityResolution, ProviderOutcomes) {
  struct Case {
    const char* what;
    std::function<Result<PeerIdentityResult>(const PeerResolutionContext&)> resolve;
    // When set, the resolution must succeed with this status for "p"; when empty, it must fail
    // with the kind and text that follow.
    std::optional<PeerIdentityStatus> status;  // else the failure below
    IoErrorKind kind = IoErrorKind::kOther;
    std::string text = {};
  };
  const auto fails = [](const char* type, const char* message) {
    return [=](const PeerResolutionContext&) -> Result<PeerIdentityResult> {
      return errors::Fail(type, message);
    };
  };
  // An unavailable provider is tolerated and recorded, while other errors fail the resolution. The
  // "secret detail" messages must not come through: the expected texts name the provider and the
  // outcome alone. A ValueError is reported as a rejection, just like a PermissionError.
  const Case cases[] = {
      {"unavailable", fails("AuthUnavailableError", "daemon away"), PeerIdentityStatus::kUnavailable},
      {"permission", fails("PermissionError", "secret detail"), std::nullopt,
       IoErrorKind::kPermissionDenied, "PermissionError: peer identity provider p rejected evidence"},
      {"value", fails("ValueError", "secret detail"), std::nullopt, IoErrorKind::kPermissionDenied,
       "PermissionError: peer identity provider p rejected evidence"},
      {"other error", fails("RuntimeError", "secret detail"), std::nullopt, IoErrorKind::kOther,
       "RuntimeError: peer identity provider p failed"},
      {"result of another provider",
       [](const PeerResolutionContext&) {
         // Registered as "p" but answering as "q": one provider cannot supply evidence in
         // another's name.
         return Result<PeerIdentityResult>(AvailableFor("q", "u"));
       },
       std::nullopt, IoErrorKind::kOther,
       "RuntimeError: peer identity provider result attribution mismatch"},
      {"throws",
       [](const PeerResolutionContext&) -> Result<PeerIdentityResult> {
         // The exception must not escape the provider's thread, which would end the process. The
         // resolver notices that the thread ended without delivering a result.
         throw std::runtime_error("boom");
       },
       std::nullopt, IoErrorKind::kOther, "peer identity provider tasks terminated without results"},
  };
  for (const Case& c : cases) {
    auto slots = std::make_shared<ResolverSlots>(64);
    auto resolved =
        resolve_tcp_identity(Direct(), WithProviders({{"p", c.resolve}}), slots, std::nullopt);
    if (c.status) {
      ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().ToString();
      EXPECT_EQ(resolved->peer_evidence->status("p"), *c.status) << c.what;
    } else {
      ASSERT_FALSE(resolved) << c.what;
      EXPECT_EQ(resolved.error().kind(), c.kind) << c.what;
      EXPECT_EQ(resolved.error().ToString(), c.text) << c.what;
    }
    // Holds for the throwing provider too: however it ends, its slot comes back.
    EXPECT_TRUE(SlotsDrained(*slots)) << c.what;
  }

  // Calls the recording step directly with an empty pending set, so "p" is a provider nobody is
  // waiting for and its result is refused, although the identity inside does name "p".
  std::vector<PeerIdentityResult> results;
  std::set<std::string> pending;
  EXPECT_EQ(record_tcp_provider_result(results, pending, "p", AvailableFor("p", "u")).error(),
            RpcError("RuntimeError", "peer identity provider task attribution mismatch"));
}

TEST(TcpIdentityResolution, RefusedThreadGivesItsSlotBack) {
  auto slots = std::make_shared<ResolverSlots>(64);
  // Stands in for a system that is out of threads: it returns an error code and never runs the
  // body.
  const threads::ThreadSpawner refuse = [](std::string, threads::ThreadBody) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  };
  auto resolved = resolve_tcp_identity(
      Direct(),
      WithProviders({{"p",
                      [](const PeerResolutionContext&) {
                        return Result<PeerIdentityResult>(AvailableFor("p", "u"));
                      }}}),
      slots, std::nullopt, refuse);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), IoErrorKind::kOther);
  EXPECT_EQ(resolved.error().ToString(), "failed to spawn peer identity provider task");
  // Checked at once, without polling: no thread ever ran, so the slot must be back by the time the
  // call returns.
  EXPECT_EQ(slots->running(), 0u);
}

TEST(TcpIdentityResolution, CallbackRefusalsAreRedacted) {
  struct Case {
    RpcError from_callback;
    IoErrorKind kind;
    RpcError expected;
  };
  // Takes the error by value and returns the changed copy, so that table entries can be written as
  // single expressions.
  const auto with = [](RpcError e, std::optional<uint32_t> retry, auth::OptionalAuthFailureReason reason) {
    e.retry_after_seconds = retry;
    e.auth_reason = reason;
    return e;
  };
  using auth::AuthFailureReason;
  // Messages are replaced, but what a client can act on stays: a retry of 30 seconds is kept and a
  // missing one becomes 5; the reason kExpiredCredential is kept and a missing one becomes
  // kInvalidCredential. An unrelated RuntimeError also turns into a rejection, so a failing
  // callback does not let the caller in.
  const Case cases[] = {
      {RpcError("AuthUnavailableError", "daemon at /run/x is down"), IoErrorKind::kTimedOut,
       with(RpcError("AuthUnavailableError", "peer identity authentication unavailable"), 5, std::nullopt)},
      {with(RpcError("AuthUnavailableError", "busy"), 30, std::nullopt), IoErrorKind::kTimedOut,
       with(RpcError("AuthUnavailableError", "peer identity authentication unavailable"), 30, std::nullopt)},
      {with(RpcError("PermissionError", "subject x denied"), std::nullopt,
            AuthFailureReason::kExpiredCredential),
       IoErrorKind::kPermissionDenied,
       with(RpcError("PermissionError", "peer identity authentication rejected"), std::nullopt,
            AuthFailureReason::kExpiredCredential)},
      {RpcError("RuntimeError", "internal"), IoErrorKind::kPermissionDenied,
       with(RpcError("PermissionError", "peer identity authentication rejected"), std::nullopt,
            AuthFailureReason::kInvalidCredential)},
  };
  for (const Case& c : cases) {
    TcpIdentityOptions options;
    // Capturing the case by reference works because the callback is used within this iteration.
    options.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
        [&](const PeerEvidenceSet&, const auth::AuthContext&) -> Result<auth::AuthContext> {
          return std::unexpected(c.from_callback);
        });
    auto resolved =
        resolve_tcp_identity(Direct(), options, std::make_shared<ResolverSlots>(1), std::nullopt);
    ASSERT_FALSE(resolved) << c.from_callback.ToString();
    EXPECT_EQ(resolved.error().kind(), c.kind) << c.from_callback.ToString();
    ASSERT_TRUE(resolved.error().payload());
    // Compares the whole error, including retry time and reason, not just its text.
    EXPECT_EQ(*resolved.error().payload(), c.expected) << c.from_callback.ToString();
  }
}

TEST(TcpIdentityResolution, RpcErrorKinds) {
  struct Case {
    RpcError error;
    IoErrorKind kind;
  };
  // A RuntimeError maps to kOther, but one that carries an authentication reason counts as a
  // denial; the table holds both forms to show that the reason decides.
  RpcError with_reason("RuntimeError", "x");
  with_reason.auth_reason = auth::AuthFailureReason::kUnauthorized;
  const Case cases[] = {
      {RpcError("AuthUnavailableError", "x"), IoErrorKind::kTimedOut},
      {RpcError("ValueError", "x"), IoErrorKind::kPermissionDenied},
      {RpcError("PermissionError", "x"), IoErrorKind::kPermissionDenied},
      {with_reason, IoErrorKind::kPermissionDenied},
      {RpcError("RuntimeError", "x"), IoErrorKind::kOther},
  };
  for (const Case& c : cases) {
    const io::IoError io = rpc_error_to_io(c.error);
    EXPECT_EQ(io.kind(), c.kind) << c.error.ToString();
    // The conversion picks a kind and leaves the text as it was; it does no redaction of its own.
    EXPECT_EQ(io.ToString(), c.error.ToString());
  }
}

TEST(TcpIdentityResolution, TransportEvidenceBecomesTheCaller) {
  // A verified certificate under the "spiffe" authenticator.
  TcpIdentityOptions options;
  options.authenticate = std::make_shared<const auth::identity::PeerAuthenticateFn>(
      auth::identity::peer_identity_authenticator("spiffe"));
  auto spiffe = auth::spiffe_proxy::spiffe_peer_identity(
      "spiffe://example.org/svc/api", "example.org", "127.0.0.1:40000", std::nullopt);
  ASSERT_TRUE(spiffe) << spiffe.error().ToString();
  auto slots = std::make_shared<ResolverSlots>(64);
  // The SPIFFE identity comes in as transport evidence, with no provider registered; the callback
  // then turns it into an authenticated caller with the SPIFFE id as its "subject" claim.
  auto resolved = resolve_tcp_identity(Direct(), options, slots, PeerIdentityResult::Available(*spiffe));
  ASSERT_TRUE(resolved) << resolved.error().ToString();
  EXPECT_TRUE(resolved->auth.authenticated);
  EXPECT_EQ(resolved->auth.domain, "spiffe");
  EXPECT_EQ(resolved->auth.claims.at("subject"), "spiffe://example.org/svc/api");

  // An endpoint id that a trusted proxy vouched for.
  ConnectionAddresses proxied = Direct();
  proxied.endpoint_id.emplace();
  // Bytes 0 to 31 make the hex form easy to check: it runs from "00" to "1f", 64 lowercase digits.
  for (size_t i = 0; i < 32; ++i) (*proxied.endpoint_id)[i] = static_cast<uint8_t>(i);
  // No trusted proxy is listed, which Validate would refuse; resolution takes the endpoint id from
  // the addresses it is given and does not repeat that check.
  TcpIdentityOptions iroh;
  iroh.require_proxy_protocol = true;
  iroh.iroh_issuer = "iroh:relay";
  auto endpoint = resolve_tcp_identity(proxied, iroh, slots, std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error().ToString();
  auto subject = endpoint->peer_evidence->unique_verified_subject("iroh");
  ASSERT_TRUE(subject) << subject.error().ToString();
  EXPECT_EQ(subject->subject_key(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The proxy is the direct peer of the connection, so its address is recorded beside the endpoint
  // id as the one that vouched for it.
  EXPECT_EQ(subject->proxy_address(), "127.0.0.1:40000");
  // The control character makes the issuer invalid. Validate is not called here, so the refusal
  // comes from the resolution itself.
  iroh.iroh_issuer = "bad\x01issuer";
  auto refused = resolve_tcp_identity(proxied, iroh, slots, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::kOther);
}

}  // namespace
}  // namespace tazu_rpc::tcp
