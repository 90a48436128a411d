// Sticky sessions without sockets: the registry's expiry and bindings on an
// injected clock, the reaper on a runtime, session tokens and their faults,
// the sink's operations, the request step's header forms and the HTTP
// state's sticky settings.
#include <future>

#include <gtest/gtest.h>

#include "tazu_rpc/base64.h"
#include "tazu_rpc/crypto/sealed_bytes.h"
#include "tazu_rpc/http/state.h"
#include "tazu_rpc/http/sticky_step.h"
#include "tazu_rpc/http/stream_tokens.h"
#include "tazu_rpc/server/rpc_server.h"
#include "tazu_rpc/sticky/context.h"
#include "tazu_rpc/sticky/sink.h"
#include "tazu_rpc/sticky/token.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/io.h"

namespace tazu_rpc::sticky {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves.
struct FakeClock {
  // Copies of this struct and the closures from clock() share one counter, so advance() is seen by
  // a registry that was given its clock earlier. It is atomic because the reaper reads the time on
  // a runtime thread while the test moves it.
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  // Read once, so time stands still between calls of advance() however long the test really takes.
  MonotonicTime base = std::chrono::steady_clock::now();
  MonotonicClock clock() const {
    // The closure holds the counter and the base by value rather than this, so it stays usable
    // after the FakeClock is gone.
    return [offset = offset, base = base] { return base + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds by) const { offset->fetch_add(by.count()); }
  MonotonicTime now() const { return base + std::chrono::nanoseconds(offset->load()); }
};

// A state object that reports its destruction and, while being destroyed,
// uses the registry: a destructor run under the registry's lock would
// deadlock here.
struct Probe {
  // When null, the destructor only reports. When set, the registry must outlive the probe.
  SessionRegistry* registry = nullptr;
  // Tests take the future from this promise before they give the probe away, since a state object
  // stored as a void pointer no longer offers it.
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  ~Probe() {
    // Runs before the promise is set, so a ready future also proves that this call returned.
    if (registry) (void)registry->size();
    gone->set_value();
  }
};

// A non-empty binding becomes a claim, which changes both the caller's principal binding and the
// data its tokens are sealed with.
auth::AuthContext Caller(std::string principal, std::string binding = "") {
  auth::AuthContext caller;
  caller.domain = "bearer";
  caller.principal = std::move(principal);
  caller.authenticated = true;
  if (!binding.empty()) caller.claims["peer_evidence_binding"] = std::move(binding);
  return caller;
}

// IDs differ in their first byte only; the rest is zero.
SessionId Id(uint8_t first) {
  SessionId id{};
  id[0] = first;
  return id;
}

TEST(SessionRegistry, ExpiryBindingsAndDrain) {
  FakeClock clock;
  SessionRegistry registry(300s, clock.clock());
  auto state = std::make_shared<int>(7);
  registry.insert(Id(1), SessionEntry{"alice", clock.now() + 10s, state});
  // Expires at the current instant, which is still valid as long as the clock does not move.
  registry.insert(Id(2), SessionEntry{"alice", clock.now(), nullptr});

  // Another binding sees nothing and leaves the entry; a null state is
  // still a session.
  EXPECT_FALSE(registry.lookup(Id(1), "bob").has_value());
  // Shared pointers compare by address, so the registry has to return the very object it was
  // given.
  EXPECT_EQ(registry.lookup(Id(1), "alice"), std::optional<std::shared_ptr<void>>(state));
  auto null_state = registry.lookup(Id(2), "alice");
  ASSERT_TRUE(null_state.has_value());
  EXPECT_EQ(*null_state, nullptr);
  EXPECT_FALSE(registry.lookup(Id(3), "alice").has_value());

  // An expiry equal to now is valid; one nanosecond later the lookup
  // removes it.
  clock.advance(10s);
  EXPECT_TRUE(registry.lookup(Id(1), "alice").has_value());
  // The second entry ran out ten seconds ago and still counts, because an expired entry stays
  // until a lookup or a drain meets it.
  EXPECT_EQ(registry.size(), 2u);
  clock.advance(1ns);
  EXPECT_FALSE(registry.lookup(Id(1), "alice").has_value());
  EXPECT_EQ(registry.size(), 1u);

  // Draining removes what lies before now and counts it.
  registry.insert(Id(4), SessionEntry{"alice", clock.now() + 1s, nullptr});
  // Of the two entries left, Id(2) is long past and Id(4) has a second to go, so one is drained
  // and one stays.
  EXPECT_EQ(registry.drain_expired(), 1u);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.remove(Id(4)));
  EXPECT_FALSE(registry.remove(Id(4)));
  EXPECT_EQ(registry.drain_expired(), 0u);
}

TEST(SessionRegistry, StateObjectsAreReleasedOutsideTheLock) {
  FakeClock clock;
  SessionRegistry registry(300s, clock.clock());
  // Runs one registry operation on a fresh probe and tells whether the probe was destroyed by the
  // time the operation returned. If the registry released it under its lock, the test would hang
  // rather than fail.
  auto released = [&](auto&& act) {
    auto probe = std::make_shared<Probe>();
    probe->registry = &registry;
    // Has to come before the move below, after which the probe can no longer be reached from here.
    auto gone = probe->gone->get_future();
    // The pointer is moved, not copied, and each action moves it on into the entry. A reference
    // left behind here would keep the probe alive and make the check fail.
    act(std::shared_ptr<void>(std::move(probe)));
    // A wait of zero accepts only a release that has already happened, not one put off to another
    // thread.
    return gone.wait_for(0s) == std::future_status::ready;
  };
  EXPECT_TRUE(released([&](std::shared_ptr<void> s) {
    registry.insert(Id(1), SessionEntry{"a", clock.now(), std::move(s)});
    // Inserting under a used ID drops the old entry, and with it the last reference to the probe.
    registry.insert(Id(1), SessionEntry{"a", clock.now(), nullptr});  // replaced
  }));
  EXPECT_TRUE(released([&](std::shared_ptr<void> s) {
    registry.insert(Id(1), SessionEntry{"a", clock.now(), std::move(s)});
    registry.remove(Id(1));
  }));
  EXPECT_TRUE(released([&](std::shared_ptr<void> s) {
    registry.insert(Id(1), SessionEntry{"a", clock.now(), std::move(s)});
    // An entry is still valid at its exact expiry, so it takes one more nanosecond before the
    // lookup drops it.
    clock.advance(1ns);
    registry.lookup(Id(1), "a");
  }));
  EXPECT_TRUE(released([&](std::shared_ptr<void> s) {
    registry.insert(Id(1), SessionEntry{"a", clock.now(), std::move(s)});
    clock.advance(1ns);
    registry.drain_expired();
  }));
}

TEST(SessionRegistry, ReaperDrainsOnTheRuntime) {
  auto runtime = *runtime::Runtime::New({.io_threads = 1});
  FakeClock clock;
  auto registry = std::make_shared<SessionRegistry>(300s, clock.clock());
  auto probe = std::make_shared<Probe>();
  auto gone = probe->gone->get_future();
  registry->insert(Id(1), SessionEntry{"a", clock.now() + 5s, std::move(probe)});
  // The interval runs in real time and the expiry on the fake clock. The reaper therefore gets
  // many runs in the 20ms below while the entry keeps its five seconds.
  spawn_sticky_reaper(*runtime, registry, 1ms);
  // Nothing expired yet: the entry stays however often the reaper runs.
  EXPECT_EQ(gone.wait_for(20ms), std::future_status::timeout);
  clock.advance(6s);
  // The 30 seconds are a ceiling for a slow machine; the wait ends as soon as the reaper has
  // released the probe.
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(registry->size(), 0u);
  runtime->shutdown();
}

TEST(StickyContext, BuiltOnARuntimeStartsItsReaper) {
  auto runtime = *runtime::Runtime::New({.io_threads = 1});
  FakeClock clock;
  // No runtime is passed to New. The call is made from a thread of the runtime instead, and that
  // is what lets the context start a reaper.
  auto built = runtime
                   ->spawn_blocking_future([&] {
                     return StickyContext::New({}, 300s, {}, "worker", {clock.clock(), nullptr});
                   })
                   .get();
  ASSERT_TRUE(built.has_value());
  auto probe = std::make_shared<Probe>();
  auto gone = probe->gone->get_future();
  (*built)->registry->insert(Id(1), SessionEntry{"a", clock.now(), std::move(probe)});
  // Nothing in this test looks the session up or drains the registry, so only a running reaper can
  // release the probe.
  clock.advance(1s);
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  runtime->shutdown();
}

TEST(SessionToken, OpensOnlyWhatWasSealedForTheCaller) {
  std::array<uint8_t, 32> key{};
  key[0] = 9;
  // The associated data ties a token to its caller: it is not stored in the plaintext, and opening
  // fails unless the same data is given again.
  const auto aad = session_token_aad(Caller("alice"));
  SessionToken fields{1700000000, "worker-1", Id(5), 1700000300};
  auto plaintext = session_token_plaintext(fields);
  ASSERT_TRUE(plaintext.has_value());
  // 29 bytes are fixed: 8 for the issue time, 1 for the length of the server ID, 12 for the
  // session ID and 8 for the expiry. The other 8 are the text "worker-1".
  EXPECT_EQ(plaintext->size(), 29u + 8u);
  const std::string token = seal_session_token(*plaintext, key, aad);
  // Only URL-safe symbols and no padding, so the token can travel in a header as it is.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto opened = open_session_token(token, key, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->issued_at, fields.issued_at);
  EXPECT_EQ(opened->server_id, fields.server_id);
  EXPECT_EQ(opened->session_id, fields.session_id);
  EXPECT_EQ(opened->expires, fields.expires);

  // A plaintext one byte short of or over its length byte, sealed properly.
  auto sealed_text = [&](std::vector<uint8_t> bytes) { return seal_session_token(bytes, key, aad); };
  // These plaintexts are sealed with the right key and data, so they decrypt well and have to be
  // caught by the length check that follows.
  std::vector<uint8_t> longer = *plaintext;
  longer.push_back(0);
  std::vector<uint8_t> shorter(plaintext->begin(), plaintext->end() - 1);
  // Ends right after the issue time, so the size has to be checked before the length byte is read.
  std::vector<uint8_t> no_id(plaintext->begin(), plaintext->begin() + 8);
  SessionToken empty_id = fields;
  empty_id.server_id.clear();
  std::array<uint8_t, 32> other_key = key;
  other_key[1] = 1;
  // Key, data and plaintext are all right here and only the version differs. The version check is
  // what keeps a stream call token from being used as a session token.
  const std::string other_version =
      base64::EncodeUrl(crypto::seal_bytes(*plaintext, key, aad, crypto::kStreamCallTokenVersion));

  // A row changes the text or the caller's data; the key stays the same for all rows, and a wrong
  // key is tried after the loop.
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> aad;
    bool opens;
  } cases[] = {
      {"empty server id", sealed_text(*session_token_plaintext(empty_id)), aad, true},
      {"padding appended", token + "=", aad, false},
      {"a symbol of the standard alphabet", token.substr(0, 5) + "+" + token.substr(6), aad, false},
      {"one byte longer", sealed_text(longer), aad, false},
      {"one byte shorter", sealed_text(shorter), aad, false},
      {"no length byte", sealed_text(no_id), aad, false},
      {"another principal", token, session_token_aad(Caller("bob")), false},
      {"anonymous", token, session_token_aad(auth::AuthContext::Anonymous()), false},
      {"another evidence binding", token, session_token_aad(Caller("alice", "b1")), false},
      {"another token kind", other_version, aad, false},
      {"truncated", token.substr(0, token.size() - 2), aad, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_session_token(c.text, key, c.aad).has_value(), c.opens) << c.name;
  }
  EXPECT_FALSE(open_session_token(token, other_key, aad).has_value());

  // A server id a length byte cannot hold makes no plaintext.
  SessionToken long_id = fields;
  // One byte holds 0 to 255, so a length of 256 would wrap to 0 if it were not refused.
  long_id.server_id.assign(256, 'w');
  EXPECT_FALSE(session_token_plaintext(long_id).has_value());
  long_id.server_id.resize(255);
  EXPECT_EQ(session_token_plaintext(long_id)->size(), 29u + 255u);
}

TEST(SessionToken, BindingsAndAssociatedDataNameTheCaller) {
  using namespace std::string_literals;
  // The NUL between the parts keeps pairs such as "ab", "c" and "a", "bc" apart. The s suffix
  // matters: without it the expected text would end at its first NUL.
  EXPECT_EQ(principal_binding(Caller("alice")), "bearer\0alice"s);
  EXPECT_EQ(principal_binding(auth::AuthContext::Anonymous()), "\0anonymous"s);
  EXPECT_EQ(principal_binding(Caller("alice", "b1")), "bearer\0alice\0b1"s);
  auto text = [](std::vector<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); };
  // After the label come a NUL, a byte of 1 for an authenticated caller and then the principal
  // binding. The literal is split after \x01 because the b and e of "bearer" are hex digits and
  // would be read as part of the escape.
  EXPECT_EQ(text(session_token_aad(Caller("alice"))),
            "tazu_rpc.session.v1\0\x01"
            "bearer\0alice"s);
  // An anonymous caller has 0 in place of the 1, followed directly by the name.
  EXPECT_EQ(text(session_token_aad(auth::AuthContext::Anonymous())), "tazu_rpc.session.v1\0\0anonymous"s);
  // An evidence binding adds a third part and moves the label from v1 to v2, so data with and
  // without one cannot coincide.
  EXPECT_EQ(text(session_token_aad(Caller("alice", "b1"))),
            "tazu_rpc.session.v2\0\x01"
            "bearer\0alice\0b1"s);
  // The stream tokens' data is built the same way under labels of their own.
  EXPECT_EQ(text(http::token_aad("tazu_rpc.call", Caller("alice", "b1"))),
            "tazu_rpc.call.v2\0\x01"
            "bearer\0alice\0b1"s);
  EXPECT_EQ(text(http::token_aad("tazu_rpc.state", auth::AuthContext::Anonymous())),
            "tazu_rpc.state.v4\0\0anonymous"s);
}

// Gives each test a context with a 60 second default lifetime on two separate clocks: clock_
// decides when a session ends in the registry, and wall_ supplies the times written into tokens.
// Moving one leaves the other where it is.
class StickySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock lambda reads wall_ through this, so the context must not be used after the
    // fixture is gone.
    auto built = StickyContext::New(key_, 60s, {{"worker", "w1"}}, "worker-1",
                                    {clock_.clock(), [this] { return wall_; }});
    ASSERT_TRUE(built.has_value());
    context_ = *built;
  }
  // For tokens that must resolve. On failure it records the error and returns null, which the
  // tests would then dereference.
  std::shared_ptr<StickySinkImpl> Resolve(const auth::AuthContext& caller,
                                          std::optional<std::string> token) {
    auto sink = resolve_session(context_, caller, false, token);
    // The streamed error is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(sink.has_value()) << sink.error().ToString();
    return sink ? *sink : nullptr;
  }
  // For tokens that may be refused. It returns the error's message, or "resolved" on success, so
  // one comparison covers both outcomes.
  std::string Lost(const auth::AuthContext& caller, std::string token) {
    auto sink = resolve_session(context_, caller, false, token);
    if (sink) return "resolved";
    EXPECT_EQ(sink.error().error_type, "SessionLostError");
    return std::string(sink.error().message);
  }

  std::array<uint8_t, 32> key_{1, 2, 3};
  FakeClock clock_;
  // In whole seconds, like the times in a token.
  uint64_t wall_ = 1'000'000;
  std::shared_ptr<const StickyContext> context_;
};

TEST_F(StickySinkTest, OpenReadClose) {
  // No token still gives a sink, just one without a session; open() is what creates the session.
  auto first = Resolve(Caller("alice"), std::nullopt);
  EXPECT_EQ(first->current_state(), nullptr);
  EXPECT_FALSE(first->current_session_id().has_value());
  auto state = std::make_shared<std::string>("cart");
  // The explicit 90 seconds win over the context's 60.
  ASSERT_TRUE(first->open(state, 90s).has_value());
  const std::string token = *first->pending_token();
  // 12 bytes of session ID written as 24 hex digits.
  EXPECT_EQ(first->current_session_id()->size(), 24u);
  EXPECT_EQ(first->current_state(), state);
  EXPECT_FALSE(first->closed());

  // The token carries the wall clock's seconds and the lifetime's whole
  // seconds.
  auto opened = open_session_token(token, key_, session_token_aad(Caller("alice")));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->expires, wall_ + 90);
  EXPECT_EQ(opened->server_id, "worker-1");
  EXPECT_EQ(session_id_hex(opened->session_id), *first->current_session_id());

  // Blanks and tabs around the token are trimmed. The second sink reaches the same state object
  // through the registry, as a later request would.
  auto second = Resolve(Caller("alice"), "  " + token + "\t");
  EXPECT_EQ(second->current_state(), state);
  EXPECT_EQ(second->current_session_id(), first->current_session_id());
  // A token is pending only after an open, so merely using a session hands out nothing new.
  EXPECT_FALSE(second->pending_token().has_value());
  // The result tells whether an entry was removed, not whether the sink is now closed.
  EXPECT_EQ(second->close(), Result<bool>(true));
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(second->current_state(), nullptr);
  // Closing drops the state but keeps the ID readable.
  EXPECT_EQ(second->current_session_id(), first->current_session_id());
  // The token still opens, but its entry is gone. The message names three causes together and so
  // does not tell the client which one applies.
  EXPECT_EQ(Lost(Caller("alice"), token), "session not found, expired, or principal mismatch");

  // Closing without a session removes nothing and still closes.
  auto bare = Resolve(Caller("alice"), "   ");
  // A token of blanks counts as no token rather than as a broken one.
  EXPECT_EQ(bare->close(), Result<bool>(false));
  EXPECT_TRUE(bare->closed());
}

TEST_F(StickySinkTest, LifetimesAndRefusals) {
  auto sink = Resolve(Caller("alice"), std::nullopt);
  // Zero: gone at the next instant. Default: the context's. Fractions of a
  // second are dropped from the token's expiry.
  ASSERT_TRUE(sink->open(nullptr, 0s).has_value());
  // Each open replaces the pending token, so it is copied before the next open. The sessions
  // opened earlier stay in the registry.
  const std::string zero = *sink->pending_token();
  ASSERT_TRUE(sink->open(nullptr, std::nullopt).has_value());
  const std::string by_default = *sink->pending_token();
  ASSERT_TRUE(sink->open(nullptr, 1500ms).has_value());
  // 1500ms gives 1,000,000 + 1 here.
  EXPECT_EQ(open_session_token(*sink->pending_token(), key_, sink->aad())->expires, wall_ + 1);
  // Lifetimes past the clock's range or below zero do not wrap.
  ASSERT_TRUE(sink->open(nullptr, std::chrono::nanoseconds::max()).has_value());
  const std::string forever = *sink->pending_token();
  ASSERT_TRUE(sink->open(nullptr, -5s).has_value());
  const std::string negative = *sink->pending_token();
  // One entry for each open, including the negative lifetime: an entry that is already over is
  // still stored until something removes it.
  EXPECT_EQ(context_->registry->size(), 5u);

  EXPECT_EQ(Lost(Caller("alice"), zero), "resolved");
  clock_.advance(1ns);
  // The wall clock has not moved, so it is the registry's expiry that ends the session, not the
  // time in the token.
  EXPECT_EQ(Lost(Caller("alice"), zero), "session not found, expired, or principal mismatch");
  // Asked after the nanosecond has passed, so the check holds whether -5s counts as zero or as
  // already over. A wrap into the far future would show as "resolved".
  EXPECT_EQ(Lost(Caller("alice"), negative), "session not found, expired, or principal mismatch");
  // Use does not extend a session.
  clock_.advance(59s);
  // 59 seconds and a nanosecond into a lifetime of 60. Had this use extended the session, the
  // lookup one second later would succeed.
  EXPECT_EQ(Lost(Caller("alice"), by_default), "resolved");
  clock_.advance(1s);
  EXPECT_EQ(Lost(Caller("alice"), by_default), "session not found, expired, or principal mismatch");
  // A hundred years are about 3.2e18 nanoseconds, which still fits the signed 64-bit offset (about
  // 9.2e18).
  clock_.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(Lost(Caller("alice"), forever), "resolved");

  // The caller's data differs, so the token does not open at all. The message is the same as for
  // text that is not base64.
  EXPECT_EQ(Lost(Caller("bob"), forever), "session token verification failed");
  EXPECT_EQ(Lost(Caller("alice"), "not base64!"), "session token verification failed");
  // The same key on a worker of another id.
  auto other = StickyContext::New(key_, 60s, {}, "worker-2", {clock_.clock(), nullptr});
  // The key is shared, so the token opens and the server ID inside is compared. That happens
  // before the registry is asked: this worker's registry is empty and would otherwise report a
  // missing session.
  auto refused = resolve_session(*other, Caller("alice"), false, forever);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "session token was issued by a different worker (server_id mismatch)");
  EXPECT_FALSE(handle_delete(**other, Caller("alice"), forever));

  // Delete: only a live session of the caller.
  EXPECT_FALSE(handle_delete(*context_, Caller("bob"), forever));
  EXPECT_FALSE(handle_delete(*context_, Caller("alice"), "  "));
  EXPECT_FALSE(handle_delete(*context_, Caller("alice"), std::nullopt));
  // True means that a live session was removed, so the same call right after it returns false.
  EXPECT_TRUE(handle_delete(*context_, Caller("alice"), " " + forever));
  EXPECT_FALSE(handle_delete(*context_, Caller("alice"), forever));

  // Kept for the end, because from here on this context refuses every open, even on a sink that
  // was resolved earlier.
  context_->registry->set_draining(true);
  auto drained = sink->open(nullptr, std::nullopt);
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().error_type, "ServerDrainingError");
  EXPECT_EQ(drained.error().message, "server is draining \u2014 new sessions are rejected");
}

// Builds a state with sticky sessions on and the given echo pairs. It returns null after a
// recorded failure, and the tests use the result unchecked.
std::shared_ptr<const http::HttpState> StickyState(std::string server_id,
                                                   sticky::EchoHeaders echoes = {}) {
  auto server = server::RpcServerBuilder::New(std::move(server_id)).build();
  auto state = http::HttpStateBuilder()
                   .server(server)
                   .sticky_sessions(true)
                   .sticky_default_ttl(90500ms)
                   .sticky_echo_headers(std::move(echoes))
                   .build();
  EXPECT_TRUE(state.has_value()) << state.error().ToString();
  return state ? *state : nullptr;
}

TEST(StickyStep, RequestHeaderForms) {
  auto state = StickyState("worker-1");
  // The step answers with one of two things: at index 0 a sink for the call, at index 1 a finished
  // HTTP answer that replaces the call.
  auto step = [&](http::HeaderMap headers) {
    return sticky_for_request(*state, Caller("alice"), headers);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepts;
  } cases[] = {
      {"none", {}, false},
      {"true", {{"tazu-session-accept", "true"}}, true},
      {"capitals and blanks", {{"tazu-session-accept", "  TRUE\t "}}, true},
      {"yes", {{"tazu-session-accept", "yes"}}, false},
      {"true1", {{"tazu-session-accept", "true1"}}, false},
      {"empty", {{"tazu-session-accept", ""}}, false},
      {"only the first value counts", {{"tazu-session-accept", "no"}, {"tazu-session-accept", "true"}}, false},
      {"a byte outside visible ASCII", {{"tazu-session-accept", "true\x01"}}, false},
      {"blank token", {{"tazu-session", "    "}}, false},
      {"token with a control byte counts as none", {{"tazu-session", "abc\x7f"}}, false},
  };
  for (const Case& c : cases) {
    http::HeaderMap headers;
    // Appending keeps repeated names as separate values, which the row with two accept headers
    // depends on.
    for (const auto& [name, value] : c.headers) headers.append(name, value);
    StickyStep result = step(headers);
    // Checked first because std::get throws when the variant holds the other alternative.
    ASSERT_EQ(result.index(), 0u) << c.name;
    auto sink = std::get<0>(result);
    ASSERT_NE(sink, nullptr) << c.name;
    EXPECT_EQ(sink->client_accepts(), c.accepts) << c.name;
    EXPECT_FALSE(sink->current_session_id().has_value()) << c.name;
  }

  // A token that does not open: the error answer, the call does not run.
  http::HeaderMap bad;
  // Valid base64 for three zero bytes, so the refusal comes from opening the token and not from
  // decoding its text.
  bad.append("tazu-session", "AAAA");
  StickyStep refused = step(bad);
  ASSERT_EQ(refused.index(), 1u);
  // Refers into refused, which has to stay alive and unchanged while the answer is read.
  const http::HttpResponse& answer = std::get<1>(refused);
  // The error travels with status 200: a header marks it and the body carries it, so a client that
  // looks at the status alone would miss it.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.first("x-tazu-rpc-error"), "true");
  wire::MemorySource source(answer.body);
  auto reader = wire::IpcStreamReader::Open(source);
  ASSERT_TRUE(reader.has_value());
  // The schema has no columns because the error sits in the metadata of the batch.
  EXPECT_EQ(reader->schema()->num_fields(), 0);
  auto batch = reader->NextMessage();
  // Two layers: the outer one fails on a read error, the inner one is empty at the end of the
  // stream.
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->metadata.at("tazu_rpc.log_message"), "session token verification failed");
  EXPECT_EQ((*batch)->metadata.at("tazu_rpc.server_id"), "worker-1");
  // The request brought no ID, so the key is left out rather than sent empty.
  EXPECT_FALSE((*batch)->metadata.contains("tazu_rpc.request_id"));

  // Without sticky sessions there is no sink, whatever the headers say.
  auto off = *http::HttpStateBuilder().server(server::RpcServerBuilder::New("w").build()).build();
  StickyStep none = sticky_for_request(*off, Caller("alice"), bad);
  ASSERT_EQ(none.index(), 0u);
  // A null sink means the feature is off, unlike the sink without a session seen above. The token
  // that caused an error before is not examined here.
  EXPECT_EQ(std::get<0>(none), nullptr);
}

TEST(StickyStep, AnswerHeaders) {
  auto state = StickyState(
      "worker-1", {{"worker", "w1"}, {"bad name", "x"}, {"Zone", "eu\x01"}, {"Zone", "eu"}});
  auto sink = *resolve_session(state->sticky, Caller("alice"), true, std::nullopt);
  http::HeaderMap plain;
  // Stands for a value set earlier in the answer. Stamping has to replace it, because an append
  // would send the header twice.
  plain.set("tazu-echo-worker", "stale");
  stamp_session_headers(plain, *state, *sink);
  // "bad name" is dropped because a header name cannot hold a space, and the first Zone because of
  // the control byte in its value; the second Zone takes its place in lower case. With nothing
  // opened or closed there are no session headers.
  EXPECT_EQ(plain.fields(),
            (std::vector<http::HeaderField>{{"tazu-echo-worker", "w1"}, {"tazu-echo-zone", "eu"}}));

  // Opened twice and closed: the second token and the close.
  ASSERT_TRUE(sink->open(nullptr, std::nullopt).has_value());
  const std::string first = *sink->pending_token();
  ASSERT_TRUE(sink->open(nullptr, std::nullopt).has_value());
  const std::string second = *sink->pending_token();
  // Closes the sink's current session, the second one, and that one only.
  EXPECT_EQ(sink->close(), Result<bool>(true));
  http::HeaderMap answered;
  stamp_session_headers(answered, *state, *sink);
  // The close does not withdraw the pending token, so the answer carries both headers.
  EXPECT_EQ(answered.first("tazu-session"), second);
  EXPECT_EQ(answered.first("tazu-session-close"), "true");
  // The first session stays until it expires.
  EXPECT_TRUE(resolve_session(state->sticky, Caller("alice"), false, first).has_value());
  // Removed by the close, although the client was sent its token.
  EXPECT_FALSE(resolve_session(state->sticky, Caller("alice"), false, second).has_value());
}

TEST(StickyStep, StateAdvertisesAndExposesTheSessionHeaders) {
  auto state = StickyState("worker-1", {{"worker", "w1"}, {"bad name", "x"}, {"Zone", "eu"}});
  std::vector<http::HeaderField> sticky_caps;
  for (const http::HeaderField& field : state->capability_headers) {
    // The state advertises other capabilities as well, so only the sticky ones are picked out for
    // an exact comparison.
    if (field.name.starts_with("tazu-sticky")) sticky_caps.push_back(field);
  }
  // The lifetime of 90500ms is advertised in whole seconds, rounded down to 90. The echo list
  // holds the lower-case names without the invalid one.
  EXPECT_EQ(sticky_caps, (std::vector<http::HeaderField>{{"tazu-sticky-enabled", "true"},
                                                         {"tazu-sticky-default-ttl", "90"},
                                                         {"tazu-sticky-echo-headers", "worker,zone"}}));
  EXPECT_TRUE(state->advertise_cache_control);
  // A browser script can read a cross-origin answer's header only if it is named in this list,
  // apart from a few basic ones. The tazu capability, echo and session names at the end are in
  // alphabetical order, so a new one belongs in its sorted place.
  EXPECT_EQ(
      state->expose_headers_value,
      "Content-Encoding, x-tazu-content-encoding, x-tazu-rpc-error, WWW-Authenticate, tazu-auth-reason, "
      "tazu-auth-proxy-required, x-request-id, tazu-accept-max-response-bytes-support, tazu-echo-worker, "
      "tazu-echo-zone, tazu-externalization-enabled, tazu-session, tazu-session-close, "
      "tazu-sticky-default-ttl, tazu-sticky-echo-headers, tazu-sticky-enabled, tazu-supported-encodings");

  // Without echo pairs there is no echo list.
  auto bare = StickyState("worker-1");
  EXPECT_FALSE(bare->capability_headers.contains("tazu-sticky-echo-headers"));
}

TEST(StickyStep, ServerIdsATokenCannotNameAreRefused) {
  auto build = [](size_t length, bool sticky) {
    auto server = server::RpcServerBuilder::New(std::string(length, 'w')).build();
    return http::HttpStateBuilder().server(server).sticky_sessions(sticky).build();
  };
  // 255 is the most that the token's one length byte can express.
  EXPECT_TRUE(build(255, true).has_value());
  // Without sticky sessions no token has to name the server, so the longer ID is fine.
  EXPECT_TRUE(build(256, false).has_value());
  // Refused when the state is built, so the fault shows at start-up and not when the first session
  // is opened.
  auto refused = build(256, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "sticky sessions need a server id of at most 255 bytes, got 256");
}

}  // namespace
}  // namespace tazu_rpc::sticky
