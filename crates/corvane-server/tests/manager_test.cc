/*
 * Checks how the session manager turns a caller into a principal key, hands registered sessions
 * back to their owner, and drops those idle for longer than the ttl. Sessions are built around a
 * fake connection and registered directly, so the manager gets null for both its backend and its
 * targets. The manager and the session start times share one manual clock: a test registers, moves
 * the clock, then looks at what get() or reap_expired() answers. Keeping the pointer that get()
 * returned stands for a call still running, which protects a session from expiry.
 */
#include "corvane_server/session/manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_backend.h"
#include "manual_env.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;

// The zero byte is appended as a char because a std::string built from a literal would end at the
// first zero byte and lose the name.
const std::string kAlice = std::string("example.org") + '\0' + "alice";
const std::string kBob = std::string("example.org") + '\0' + "bob";

class SessionManagerTest : public ::testing::Test {
 protected:
  // The 30s is the limit for opening a connection, which plays no part here because sessions are
  // registered and not opened.
  std::shared_ptr<SessionManager> MakeManager(bool require_authentication = true) {
    return SessionManager::with_limits_authorizer_and_timeout(
        nullptr, nullptr, ttl, require_authentication, SessionLimits{}, std::nullopt, 30s, env);
  }
  // Starts the idle time at the manual clock's present, so a later advance(d) leaves the session
  // idle for exactly d.
  std::string Register(SessionManager& manager, const std::string& principal) {
    auto session = corvane_server::testing::MakeSession(
        std::make_unique<corvane_server::testing::FakeConnection>(), principal, env->now());
    auto id = manager.register_session(std::move(session));
    EXPECT_TRUE(id.has_value());
    return *id;
  }

  const runtime::Duration ttl = 60s;
  std::shared_ptr<corvane_server::testing::ManualEnv> env =
      std::make_shared<corvane_server::testing::ManualEnv>();
};

TEST_F(SessionManagerTest, PrincipalKeys) {
  auto strict = MakeManager(true);
  auto open = MakeManager(false);
  tazu_rpc::auth::AuthContext alice;
  alice.domain = "example.org";
  alice.principal = "alice";
  alice.authenticated = true;
  EXPECT_EQ(*strict->principal(alice), kAlice);
  EXPECT_FALSE(strict->principal(tazu_rpc::auth::AuthContext::Anonymous()).has_value());
  // An empty domain keeps its separator, so the key is a zero byte followed by the name.
  EXPECT_EQ(*open->principal(true, "", "alice"), std::string(1, '\0') + "alice");
  // The domain and name given for an unauthenticated caller are not used: the key is one zero byte
  // plus the nine letters of "anonymous", ten bytes in all.
  auto anonymous = open->principal(false, "ignored", "ignored");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(*anonymous, std::string(1, '\0') + "anonymous");
  EXPECT_EQ(anonymous->size(), 10u);
  auto refused = strict->principal(false, "", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_type, "PermissionError");
  EXPECT_EQ(refused.error().message, "authentication required");
}

// Each case: who asks, how long the session has been idle, whether another
// caller holds it, and what get() answers.
TEST_F(SessionManagerTest, GetAppliesOwnershipBeforeExpiry) {
  struct Case {
    const char* name;
    std::string caller;
    runtime::Duration idle;
    bool held_elsewhere;
    AdbcStatusCode status;  // ADBC_STATUS_OK: the session is returned
    std::string message;
    bool still_registered;
  };
  // With a ttl of 60s, idle must exceed the ttl: 60s still finds the session and 60s + 1ns does
  // not. In the last row both reasons to refuse apply; the ownership answer wins and the session
  // stays registered.
  const std::vector<Case> cases = {
      {"fresh", kAlice, 0s, false, ADBC_STATUS_OK, "", true},
      {"idle exactly the ttl", kAlice, 60s, false, ADBC_STATUS_OK, "", true},
      {"idle longer, unheld", kAlice, 60s + 1ns, false, ADBC_STATUS_NOT_FOUND,
       "expired session was not found", false},
      {"idle longer, held", kAlice, 3600s, true, ADBC_STATUS_OK, "", true},
      {"other principal, expired", kBob, 3600s, false, ADBC_STATUS_UNAUTHORIZED,
       "session does not belong to the authenticated principal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = MakeManager();
    const std::string id = Register(*manager, kAlice);
    SessionPtr holder;
    // Has to be taken before the clock moves, since a get() made afterwards would find the session
    // expired.
    if (c.held_elsewhere) holder = *manager->get(id, kAlice);
    // The clock runs on from case to case. Each case registers its session at the current time, so
    // c.idle is its whole idle time.
    env->advance(c.idle);
    auto got = manager->get(id, c.caller);
    if (c.status == ADBC_STATUS_OK) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(**(*got)->lease().lock(), env->now());  // renewed
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status(), c.status);
      EXPECT_EQ(got.error().message(), c.message);
    }
    got = {};
    // Both pointers are dropped before the second lookup, so that it judges the registry and not a
    // session the test itself keeps in use.
    holder.reset();
    // "expired session" (rather than "session") was not found: still there.
    auto after = manager->get(id, kAlice);
    EXPECT_EQ(after.has_value() || after.error().message() == "expired session was not found",
              c.still_registered);
  }

  auto manager = MakeManager();
  auto missing = manager->get("no-such-id", kAlice);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status(), ADBC_STATUS_NOT_FOUND);
  EXPECT_EQ(missing.error().message(), "session was not found");
}

TEST_F(SessionManagerTest, ReapsOnlyExpiredSessionsThatNobodyHolds) {
  auto manager = MakeManager();
  // value_or(99) turns a failed reap into a count that no check expects, so an error shows up as a
  // mismatch.
  EXPECT_EQ(manager->reap_expired().value_or(99), 0u);
  const std::string held_id = Register(*manager, kAlice);
  const std::string idle_id = Register(*manager, kBob);
  SessionPtr running_call = *manager->get(held_id, kAlice);

  env->advance(ttl);  // exactly the ttl: nothing is expired yet
  EXPECT_EQ(manager->reap_expired().value_or(99), 0u);

  env->advance(1s);
  EXPECT_EQ(manager->reap_expired().value_or(99), 1u);  // only the idle one
  EXPECT_FALSE(manager->get(idle_id, kBob).has_value());

  // A call that has returned no longer protects the session; its last use was
  // the get() that started it.
  running_call.reset();
  env->advance(3600s);
  EXPECT_EQ(manager->reap_expired().value_or(99), 1u);
  auto gone = manager->get(held_id, kAlice);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "session was not found");
}

TEST_F(SessionManagerTest, AMarkedLeaseStopsTheReapWithoutRemovingAnything) {
  auto manager = MakeManager();
  const std::string a = Register(*manager, kAlice);
  const std::string b = Register(*manager, kBob);
  {
    SessionPtr session = *manager->get(a, kAlice);
    // The exception unwinds through the guard that lock() returned, and this marks the lease as
    // poisoned for whoever locks it next.
    EXPECT_THROW(
        {
          auto lease = session->lease().lock();
          throw std::runtime_error("lease holder failed");
        },
        std::runtime_error);
  }
  // Both sessions are now idle past the ttl, so a reap that carried on after the bad lease would
  // have removed b.
  env->advance(3600s);
  auto reaped = manager->reap_expired();
  ASSERT_FALSE(reaped.has_value());
  EXPECT_EQ(reaped.error().status(), ADBC_STATUS_INTERNAL);
  EXPECT_EQ(reaped.error().message(), "session lease is poisoned");
  auto lookup = manager->get(a, kAlice);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(), "session lease is poisoned");
  // b was not removed either: it is still found (and expires only now).
  EXPECT_EQ(manager->get(b, kBob).error().message(), "expired session was not found");
}

TEST_F(SessionManagerTest, ExpiredSessionIsTornDownOffTheRegistry) {
  auto manager = MakeManager();
  auto connection = std::make_unique<corvane_server::testing::FakeConnection>();
  auto session = corvane_server::testing::MakeSession(std::move(connection), kAlice, env->now());
  // A weak pointer watches the record without counting as a holder. A shared pointer kept here
  // would make the session look in use and stop it from expiring.
  std::weak_ptr<Session> record = session;
  const std::string id = *manager->register_session(std::move(session));
  env->advance(2 * ttl);
  EXPECT_FALSE(manager->get(id, kAlice).has_value());
  EXPECT_TRUE(record.expired());  // dropped by the expiring get, after its locks
  EXPECT_EQ(manager->partition_signer().ttl, ttl);
}

}  // namespace
}  // namespace corvane_server::session
