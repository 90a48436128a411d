// Opening sessions (permission, quotas with reservations, the bounded open),
// transports, closing and teardown, against a backend whose opens can be
// held on a latch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "corvane_server/runtime/threads.h"
#include "corvane_server/session/manager.h"
#include "logging/log.h"
#include "manual_env.h"
#include "open_fakes.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;
using corvane_server::testing::EventLog;
using corvane_server::testing::LatchBackend;

// The principal as the manager keys it. Log fields show its two halves apart, and an authorizer
// entry may use either the bare name or this whole key.
const std::string kAlice = std::string("example.org") + '\0' + "alice";
const std::string kBob = std::string("example.org") + '\0' + "bob";

// "main" and "other" each have a driver of their own name. "refusing" and "unreachable" share the
// driver "refuse", whose opens fail, so they are two targets with the same failure.
std::shared_ptr<const TargetMap> Targets() {
  auto targets = std::make_shared<TargetMap>();
  for (const char* name : {"main", "other", "refusing", "unreachable"}) {
    config::TargetConfig target;
    const std::string text = name;
    target.driver = text == "refusing" || text == "unreachable" ? "refuse" : text;
    (*targets)[name] = target;
  }
  return targets;
}

// An empty list makes an entry that exists but allows no target, which the case "bare name wins
// over full key" depends on.
config::KeySet Keys(std::initializer_list<const char*> keys) {
  config::KeySet set;
  for (const char* k : keys) set.insert(k);
  return set;
}

// Runs opens against LatchBackend on a manual clock and checks after each test that no detached
// thread is left over. Make() replaces the backend and the manager, so each case of a table starts
// with unused quotas, while the clock and the log carry on unless the test swaps them.
class OpenTest : public ::testing::Test {
 protected:
  // Detached threads are counted before the test starts any, so those already running are not held
  // against it.
  void SetUp() override { baseline_ = runtime::live_detached_threads(); }
  // The order matters: close_all() drops the registered sessions, letting go of the manager frees
  // what it still holds, and only then can the thread count fall back. Cleanup runs on detached
  // threads that may outlast close_all(), hence the wait.
  void TearDown() override {
    if (manager) (void)manager->close_all();
    manager.reset();
    EXPECT_TRUE(runtime::wait_for_detached_threads(baseline_, 10s)) << "threads left running";
  }

  // The ttl of 3600s and the open timeout are both measured on env, so neither passes until a test
  // advances the clock, however slowly the test runs.
  std::shared_ptr<SessionManager> Make(std::optional<TargetAuthorizer> authorizer = std::nullopt,
                                       SessionLimits limits = {}, runtime::Duration timeout = 10s) {
    backend = std::make_shared<LatchBackend>(log);
    manager = SessionManager::with_limits_authorizer_and_timeout(
        backend, Targets(), 3600s, true, limits, std::move(authorizer), timeout, env);
    return manager;
  }
  // Opens with empty option lists and no peer. Tests that need either call open_on_transport()
  // themselves.
  Result<std::string> Open(const std::string& principal, const std::string& target,
                           std::optional<std::string> transport = std::nullopt) {
    return manager->open_on_transport(principal, target, {}, {}, std::move(transport));
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<corvane_server::testing::ManualEnv> env =
      std::make_shared<corvane_server::testing::ManualEnv>();
  std::shared_ptr<LatchBackend> backend;
  std::shared_ptr<SessionManager> manager;
  size_t baseline_ = 0;
};

// Shows the order in which an open is judged: the transport first, then permission, then whether
// the target is configured. An unconfigured target therefore reads as unauthorized to a principal
// who may not open it, and as not found to one who may.
TEST_F(OpenTest, TargetPermissionDecisions) {
  // The last two register a transport that carries its own set of targets, {"other"}. They differ
  // in the flag that says whether a target outside the set may still be granted by the authorizer.
  enum class Transport {
    kNone,
    kUnregistered,
    kOtherPrincipal,
    kAllowOtherOnly,
    kAllowOtherWithFallback
  };
  struct Case {
    const char* name;
    // nullopt means that no permission check is made, while an empty map lists nobody and so
    // refuses everyone.
    std::optional<TargetAuthorizer> authorizer;
    Transport transport;
    std::string target;
    AdbcStatusCode status;
    std::string message;
  };
  const std::string kNotAuthorized = "principal is not authorized for the requested target";
  const std::string kTransportGone = "closed or unavailable transport connection was not found";
  // Two fallback rows traced: "main" is not in the transport's {"other"}, but the flag passes it
  // on to the authorizer, which lists it, so it opens. "refusing" is passed on in the same way,
  // but the authorizer lists only "other", so it is refused before the driver is asked.
  const std::vector<Case> cases = {
      {"no authorizer", std::nullopt, Transport::kNone, "main", ADBC_STATUS_OK, ""},
      {"no authorizer, unknown target", std::nullopt, Transport::kNone, "nope",
       ADBC_STATUS_NOT_FOUND, "target is not configured"},
      {"empty authorizer", TargetAuthorizer{}, Transport::kNone, "main", ADBC_STATUS_UNAUTHORIZED,
       kNotAuthorized},
      {"listed", TargetAuthorizer{{"alice", Keys({"main"})}}, Transport::kNone, "main",
       ADBC_STATUS_OK, ""},
      {"not listed", TargetAuthorizer{{"alice", Keys({"main"})}}, Transport::kNone, "other",
       ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
      {"star, unknown target", TargetAuthorizer{{"alice", Keys({"*"})}}, Transport::kNone, "nope",
       ADBC_STATUS_NOT_FOUND, "target is not configured"},
      {"refused before the lookup", TargetAuthorizer{{"bob", Keys({"*"})}}, Transport::kNone,
       "nope", ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
      {"full key entry", TargetAuthorizer{{kAlice, Keys({"main"})}}, Transport::kNone, "main",
       ADBC_STATUS_OK, ""},
      {"bare name wins over full key", TargetAuthorizer{{"alice", Keys({})}, {kAlice, Keys({"main"})}},
       Transport::kNone, "main", ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
      {"case-sensitive target", TargetAuthorizer{{"alice", Keys({"Main"})}}, Transport::kNone,
       "main", ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
      {"unregistered transport first", TargetAuthorizer{}, Transport::kUnregistered, "nope",
       ADBC_STATUS_NOT_FOUND, kTransportGone},
      {"transport of another principal", std::nullopt, Transport::kOtherPrincipal, "main",
       ADBC_STATUS_NOT_FOUND, kTransportGone},
      {"transport set beats the authorizer", TargetAuthorizer{}, Transport::kAllowOtherOnly,
       "other", ADBC_STATUS_OK, ""},
      {"transport set without fallback", TargetAuthorizer{{"alice", Keys({"*"})}},
       Transport::kAllowOtherOnly, "main", ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
      {"transport set with fallback", TargetAuthorizer{{"alice", Keys({"main"})}},
       Transport::kAllowOtherWithFallback, "main", ADBC_STATUS_OK, ""},
      {"fallback refused by the authorizer", TargetAuthorizer{{"alice", Keys({"other"})}},
       Transport::kAllowOtherWithFallback, "refusing", ADBC_STATUS_UNAUTHORIZED, kNotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.authorizer);
    std::optional<std::string> transport;
    auto only_other = std::make_shared<const std::set<std::string>>(std::set<std::string>{"other"});
    switch (c.transport) {
      case Transport::kNone: break;
      case Transport::kUnregistered: transport = "00000000-0000-4000-8000-000000000000"; break;
      case Transport::kOtherPrincipal:
        // Registered for bob and then used by alice. The answer is the same as for an unknown id,
        // so it does not reveal that the transport exists.
        transport = *manager->register_transport(kBob, std::nullopt);
        break;
      case Transport::kAllowOtherOnly:
        transport = *manager->register_transport(kAlice, AllowedTargets{only_other, false});
        break;
      case Transport::kAllowOtherWithFallback:
        transport = *manager->register_transport(kAlice, AllowedTargets{only_other, true});
        break;
    }
    // Capture starts after the manager and the transport are set up, so the count below covers
    // this one open.
    logging::ScopedCapture capture;
    auto opened = Open(kAlice, c.target, transport);
    // A refusal names the principal as target_permissions would.
    const auto refusals = capture.sink().WithMessage(kNotAuthorized);
    // Only a permission refusal logs this line. A missing transport or an unconfigured target
    // fails without it.
    ASSERT_EQ(refusals.size(), c.message == kNotAuthorized ? 1u : 0u);
    if (!refusals.empty()) {
      EXPECT_EQ(refusals[0].level, logging::Level::kWarn);
      EXPECT_EQ(*refusals[0].field("principal"), "alice");
      EXPECT_EQ(*refusals[0].field("domain"), "example.org");
      EXPECT_EQ(*refusals[0].field("target"), c.target);
      // A target that does not exist reads as one to configure, not as a
      // permission to add.
      EXPECT_EQ(*refusals[0].field("configured"), Targets()->contains(c.target) ? "true" : "false");
    }
    if (c.status == ADBC_STATUS_OK) {
      ASSERT_TRUE(opened.has_value()) << opened.error().ToString();
      auto session = manager->get(*opened, kAlice);
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ((*session)->target(), c.target);
      // Without a transport both sides are nullopt, so this also checks that such a session is
      // bound to none.
      EXPECT_EQ((*session)->transport_id(), transport);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().status(), c.status);
      EXPECT_EQ(opened.error().message(), c.message);
    }
    // A refused open must not have reached the driver, so the log shows no open event for it.
    EXPECT_EQ(log->count("open " + c.target + " on corvane-open"), c.status == ADBC_STATUS_OK ? 1u : 0u);
    // TearDown() closes only the manager of the last case, so each case closes its own before
    // Make() replaces it.
    manager->close_all();
    // The next Make() hands this new log to its backend, which keeps earlier opens of the same
    // target out of the next case's count.
    log = std::make_shared<EventLog>();
  }
}

TEST_F(OpenTest, ReservationsCountOpensInFlightAgainstBothQuotas) {
  Make(std::nullopt, SessionLimits{.max_sessions = 3, .max_sessions_per_principal = 1});
  // Two opens are held inside the backend until release counts down. Carol's, the third, goes
  // through while the hold is still in place.
  backend->hold = std::make_shared<LatchBackend::Hold>(2);
  // Starts as an error, so the success checked after join() can only come from the thread's own
  // assignment.
  Result<std::string> first = std::unexpected(AdbcError(ADBC_STATUS_UNKNOWN, ""));
  Result<std::string> bobs = first;
  std::thread opening([&] { first = Open(kAlice, "main"); });
  std::thread bob_opening([&] { bobs = Open(kBob, "main"); });
  backend->hold->entered.wait();  // both opens hold a reservation, no session exists

  // Alice has no session yet, but her open in flight already takes up her limit of 1.
  auto second = Open(kAlice, "main");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "per-principal session quota exceeded");
  EXPECT_EQ(second.error().status(), ADBC_STATUS_INVALID_STATE);
  const std::string carol = std::string("example.org") + '\0' + "carol";
  auto carols = Open(carol, "main");  // two reserved plus this one: the global limit
  ASSERT_TRUE(carols.has_value());
  // Dave has nothing open himself. Two reservations plus carol's registered session make 3, which
  // is max_sessions, so the global limit refuses him.
  auto daves = Open(std::string("example.org") + '\0' + "dave", "main");
  ASSERT_FALSE(daves.has_value());
  EXPECT_EQ(daves.error().message(), "global session quota exceeded");
  // Leaves two of the three global slots in use, so alice's later refusal can only come from her
  // own limit.
  ASSERT_TRUE(manager->close(*carols, carol).has_value());

  backend->hold->release.count_down();
  // Both joins come before first and bobs are read, since the threads write to them without a
  // lock.
  opening.join();
  bob_opening.join();
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  ASSERT_TRUE(bobs.has_value());
  // Registered sessions count the same way; closing one frees its slot.
  EXPECT_EQ(Open(kAlice, "main").error().message(), "per-principal session quota exceeded");
  ASSERT_TRUE(manager->close(*first, kAlice).has_value());
  EXPECT_TRUE(Open(kAlice, "main").has_value());
}

TEST_F(OpenTest, CallersWithoutAConfiguredIdentityDrawOnTheirOwnShareEachAsThePeerItIs) {
  Make(std::nullopt, SessionLimits{.max_sessions = 7, .max_sessions_per_principal = 3,
                                   .max_unidentified_sessions = 4, .max_sessions_per_unidentified_caller = 2});
  const std::string anonymous(kAnonymousPrincipal);
  // A caller known only by a public key has a principal of its own, yet draws on the same share as
  // the anonymous ones.
  const std::string key = std::string(kPublicKeyDomain) + '\0' + std::string(64, 'a');
  // Both transports belong to the same anonymous principal, so what tells the two callers apart
  // below is the transport id.
  const std::string first_connection = *manager->register_transport(anonymous, std::nullopt);
  const std::string second_connection = *manager->register_transport(anonymous, std::nullopt);
  struct Step {
    const char* name;
    std::string principal;
    std::optional<std::string> transport;
    std::optional<std::string> peer;
    std::string refusal;  // "": opens
  };
  const std::string kOwn = "per-principal session quota exceeded";
  const std::string kGlobal = "global session quota exceeded";
  const Step steps[] = {
      {"first HTTP peer", anonymous, std::nullopt, "192.0.2.1", ""},
      {"first HTTP peer again", anonymous, std::nullopt, "192.0.2.1", ""},
      {"first HTTP peer at its part of the share", anonymous, std::nullopt, "192.0.2.1", kOwn},
      {"a connection counts on its own", anonymous, first_connection, std::nullopt, ""},
      {"a public key is its own principal", key, std::nullopt, std::nullopt, ""},
      {"the share is full for another peer", anonymous, std::nullopt, "192.0.2.2", kGlobal},
      {"and for another connection", anonymous, second_connection, std::nullopt, kGlobal},
      {"a configured principal keeps its room", kAlice, std::nullopt, std::nullopt, ""},
      {"up to its own quota", kAlice, std::nullopt, std::nullopt, ""},
      {"and the global one", kBob, std::nullopt, std::nullopt, ""},
      {"which counts every session", kBob, std::nullopt, std::nullopt, kGlobal},
  };
  // The clock stands still during the steps, so no session is idle past its grace and none gives
  // way to a later caller.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto opened = manager->open_on_transport(step.principal, "main", {}, {}, step.transport, step.peer);
    if (step.refusal.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().ToString();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), step.refusal);
      EXPECT_EQ(opened.error().status(), ADBC_STATUS_INVALID_STATE);
    }
  }
  // The connection's end gives its room back to the others.
  EXPECT_EQ(*manager->close_transport(first_connection), 1u);
  // Closing the connection left 3 of 4 in the share and 6 of 7 overall, so the peer that was
  // refused above now fits.
  EXPECT_TRUE(manager->open_on_transport(anonymous, "main", {}, {}, std::nullopt, "192.0.2.2").has_value());
}

// However many callers without a configured identity come, none keeps the
// next from opening: at their share's end a session of theirs that nobody
// uses gives way once idle past its grace, the holder with most first, the
// longest unused of its sessions first. Busy and freshly used sessions, and
// configured principals' sessions, never do.
TEST_F(OpenTest, AtTheirShareAnIdleSessionOfTheCallerHoldingMostGivesWay) {
  Make(std::nullopt, SessionLimits{.max_sessions = 7,
                                   .max_sessions_per_principal = 3,
                                   .max_unidentified_sessions = 4,
                                   .max_sessions_per_unidentified_caller = 2});
  const std::string anonymous(kAnonymousPrincipal);
  const std::string key = std::string(kPublicKeyDomain) + '\0' + std::string(64, 'b');
  auto open_from = [&](const std::string& principal, std::optional<std::string> peer) {
    return manager->open_on_transport(principal, "main", {}, {}, std::nullopt, std::move(peer));
  };
  // This is not a passive look: a get() that succeeds counts as a use and starts the session's
  // idle time anew, so where it is called affects which session gives way next.
  auto alive = [&](const std::string& id, const std::string& principal) {
    return manager->get(id, principal).has_value();
  };
  // Opened first and not looked at until the end, so it is the longest idle of all. That it
  // survives shows that idle time alone does not make a configured principal's session give way.
  const std::string alices = *open_from(kAlice, std::nullopt);
  const std::string a_older = *open_from(anonymous, "192.0.2.1");
  env->advance(10ms);
  const std::string a_newer = *open_from(anonymous, "192.0.2.1");
  const std::string bs = *open_from(anonymous, "192.0.2.2");
  // Fills the share: 2 + 1 + 1 = 4. With alice's session that is 5 of 7 overall, so the refusal
  // below comes from the share although its message says global.
  const std::string keys = *open_from(key, std::nullopt);
  // Every one of them was used a moment ago.
  auto refused = open_from(anonymous, "192.0.2.3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "global session quota exceeded");

  // Takes every session opened so far past its grace, so from here on a full share can make room.
  env->advance(2s);
  // A caller at its own part of the share takes nobody's session.
  refused = open_from(anonymous, "192.0.2.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "per-principal session quota exceeded");
  // `a_older` goes: its holder has two. Looking at the others renews them.
  const std::string cs = *open_from(anonymous, "192.0.2.3");
  EXPECT_FALSE(alive(a_older, anonymous));
  EXPECT_TRUE(alive(a_newer, anonymous));
  EXPECT_TRUE(alive(bs, anonymous));
  EXPECT_TRUE(alive(keys, key));

  env->advance(2s);
  // Three held by calls, one idle: that one goes, whoever holds it.
  auto in_call_a = manager->get(a_newer, anonymous);
  // The pointers kept here mark the sessions as in use, and each get() renews its session as well,
  // so `keys` is the only one left that can give way.
  auto in_call_b = manager->get(bs, anonymous);
  auto in_call_c = manager->get(cs, anonymous);
  ASSERT_TRUE(in_call_a && in_call_b && in_call_c);
  EXPECT_TRUE(open_from(anonymous, "192.0.2.4").has_value());
  EXPECT_FALSE(alive(keys, key));
  // Nothing idle past its grace is left: the newest was opened just now.
  refused = open_from(key, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "global session quota exceeded");
  // Unused for more than 4s by now, and still there after two sessions of the share gave way.
  EXPECT_TRUE(alive(alices, kAlice));
}

TEST_F(OpenTest, AnOpenThatFindsNoDescriptorFreeSaysSo) {
  Make();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor the process may open is taken, as by sessions that
  // outgrew the limit; the driver fails in its own words.
  rlimit lowered = saved;
  // The cap of 4096 keeps the loop that takes the descriptors short. Only the soft limit is
  // lowered, since a process without privileges could not raise the hard one again.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  // Runs until open() fails, so the number taken adapts to the descriptors already in use.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Two left free: fewer than a driver's open needs, and room for the
  // sanitizers' runtime to work meanwhile.
  for (int i = 0; i < 2 && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  // This driver fails by itself, so the test can tell whether the manager puts the lack of
  // descriptors in place of the driver's message.
  auto opened = Open(kAlice, "refusing");
  // The descriptors are closed and the limit put back before the result is checked, because a
  // failing ASSERT leaves the test at once and would starve the tests after it.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().status(), ADBC_STATUS_IO);
  EXPECT_EQ(opened.error().message(),
            "session cannot open: the process has no file descriptor free (Too many open files)");
  // With descriptors free again the driver's own error comes through.
  EXPECT_EQ(Open(kAlice, "refusing").error().message(), "driver refused");
}

TEST_F(OpenTest, ExpiredSessionsAreReapedBeforeTheQuotaIsChecked) {
  Make(std::nullopt, SessionLimits{.max_sessions = 1});
  const std::string alices = *Open(kAlice, "main");
  EXPECT_EQ(Open(kBob, "main").error().message(), "global session quota exceeded");
  // One nanosecond past the ttl that Make() sets, the first moment at which alice's session counts
  // as expired.
  env->advance(3600s + 1ns);
  auto bobs = Open(kBob, "main");
  ASSERT_TRUE(bobs.has_value()) << bobs.error().ToString();
  // The wording matters: "session was not found", without "expired", shows that bob's open had
  // already removed the session and not this get().
  EXPECT_EQ(manager->get(alices, kAlice).error().message(), "session was not found");
}

TEST_F(OpenTest, AnOpenPastTheTimeoutFailsAndItsLateConnectionIsClosedByTheOpenThread) {
  // With a limit of 1 per principal, a reservation kept by the timed-out open would make the
  // second open fail.
  Make(std::nullopt, SessionLimits{.max_sessions_per_principal = 1}, 50ms);
  backend->hold = std::make_shared<LatchBackend::Hold>(1);
  // The deadline passes once the open has reached the driver.
  std::jthread clock([&] {
    // Waiting for the driver first makes sure that a connection is on its way and will arrive
    // late. advance_when_waiting() then holds the clock until Open() is parked on its deadline,
    // and moves it by exactly the timeout.
    backend->hold->entered.wait();
    env->advance_when_waiting(50ms);
  });
  auto late = Open(kAlice, "main");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().status(), ADBC_STATUS_TIMEOUT);
  EXPECT_EQ(late.error().message(), "downstream connection open exceeded 50ms");

  // The reservation went back at once: another open of the same principal
  // fits the per-principal limit of 1 while the first is still connecting.
  auto second = Open(kAlice, "main");
  ASSERT_TRUE(second.has_value()) << second.error().ToString();
  // The first open is still held in the driver, so there is no connection of its to release yet.
  EXPECT_EQ(log->count("release connection on corvane-open"), 0u);

  backend->hold->release.count_down();
  // The thread name shows that the open thread itself closes the late connection. Waiting for it
  // also settles the first open before the sessions are counted.
  ASSERT_TRUE(log->wait_for("release connection on corvane-open"));
  EXPECT_EQ(*manager->close_all(), 1u) << "the late connection was never registered";
}

TEST_F(OpenTest, FailedOpensGiveTheirReservationBackAndCloseWhatTheyOpened) {
  struct Case {
    const char* name;
    std::string failing_thread;  // "" : none
    std::string target;
    AdbcStatusCode status;
    std::string message_prefix;
    std::string connection_released_on;  // "" : no connection was made
  };
  // The rows fail at three points: in the driver, before the driver is reached, and after a
  // connection was made. Only the last leaves a connection behind, and it is released on a cleanup
  // thread.
  const std::vector<Case> cases = {
      {"driver error unchanged", "", "refusing", ADBC_STATUS_IO, "driver refused", ""},
      {"open thread not started", "corvane-open", "main", ADBC_STATUS_INTERNAL,
       "start connection open worker: ", ""},
      {"worker not started", "corvane-session", "main", ADBC_STATUS_INTERNAL,
       "start session worker: ", "release connection on corvane-failed-open-cleanup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With both limits at 1, a reservation that was not given back would make the second open of
    // the case fail on its quota.
    Make(std::nullopt, SessionLimits{.max_sessions = 1, .max_sessions_per_principal = 1});
    env->fail_thread_starts_named(c.failing_thread);
    auto opened = Open(kAlice, c.target);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().status(), c.status);
    // Only the start is compared, since the "start ..." messages go on with the reason the thread
    // could not be started.
    EXPECT_TRUE(opened.error().message().starts_with(c.message_prefix)) << opened.error().message();
    if (!c.connection_released_on.empty()) {
      EXPECT_TRUE(log->wait_for(c.connection_released_on));
    }
    // Lets threads start again. Otherwise the open below would fail for the same reason and say
    // nothing about the reservation.
    env->fail_thread_starts_named("");
    EXPECT_TRUE(Open(kAlice, "main").has_value()) << "the reservation was given back";
    manager->close_all();
  }
}

// A target that cannot open is seen only in these warnings: each names the
// target and the driver's reason without what the client or the target
// handed the driver. A client retrying in a loop gets a burst per target
// and window, and the next window's first line counts what was left out.
TEST_F(OpenTest, FailedOpensAreWarnedPerTargetInBurstsWithoutTheOptionsGiven) {
  Make();
  logging::ScopedCapture capture;
  const backend::OptionList secret = {{"password", std::string("hunter22")}};
  // The clock does not move, so all these failures fall into one window: the first
  // kOpenFailureBurst are logged and the last two are left out.
  for (uint32_t i = 0; i < kOpenFailureBurst + 2; ++i)
    ASSERT_FALSE(manager->open_on_transport(kAlice, "refusing", secret, {}, std::nullopt).has_value());
  // The client's error is the driver's, unchanged.
  auto echoed = manager->open_on_transport(kAlice, "unreachable", secret, {}, std::nullopt);
  // The driver repeats the password it was given. The client gets that text as it is, while the
  // log line for the same failure must show it redacted.
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().message(), "driver refused password=hunter22");

  auto warned = capture.sink().WithMessage(kOpenFailedMessage);
  // The extra line belongs to "unreachable", which has a burst of its own although "refusing" has
  // used up its burst.
  ASSERT_EQ(warned.size(), kOpenFailureBurst + 1);
  for (size_t i = 0; i < warned.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(warned[i].level, logging::Level::kWarn);
    EXPECT_EQ(*warned[i].field("target"), i < kOpenFailureBurst ? "refusing" : "unreachable");
    EXPECT_EQ(*warned[i].field("status"), "IO");
    EXPECT_EQ(*warned[i].field("reason"), "driver refused password=<redacted>");
    EXPECT_EQ(warned[i].field("suppressed"), nullptr);
  }

  capture.sink().Clear();
  // One millisecond before the window ends, so the next failure is still left out and becomes the
  // third one uncounted in the log.
  env->advance(kOpenFailureWindow - 1ms);
  ASSERT_FALSE(Open(kAlice, "refusing").has_value());
  EXPECT_TRUE(capture.sink().WithMessage(kOpenFailedMessage).empty()) << "still the first window";
  env->advance(1ms);
  ASSERT_FALSE(Open(kAlice, "refusing").has_value());
  warned = capture.sink().WithMessage(kOpenFailedMessage);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("reason"), "driver refused");
  ASSERT_NE(warned[0].field("suppressed"), nullptr);
  // Two left out in the loop plus one just before the window ended make 3. The failure of
  // "unreachable" is not among them, because the count is kept per target.
  EXPECT_EQ(*warned[0].field("suppressed"), "3");
}

TEST(ScrubReason, HidesWhatTheDriverWasGiven) {
  // "s3cr3t" is also the start of "s3cr3t-token", so replacing the short one first would leave
  // "-token" in the text. "on" and "abc" are too short to be hidden, since they would also match
  // ordinary words.
  const std::vector<std::string> secrets = {"s3cr3t-token", "s3cr3t", "on", "abc"};
  struct Case {
    const char* reason;
    const char* scrubbed;
  };
  // The later rows hide values that are not in the list. User and password before the "@" of a URL
  // go, but an "@" in a file path is no sign of credentials. Values after password= or pwd= go in
  // either case of letters, quotes stay around the hidden text, and an empty value is left alone.
  const Case cases[] = {
      {"auth failed for s3cr3t-token and s3cr3t", "auth failed for <redacted> and <redacted>"},
      {"short values stay: option on, abc", "short values stay: option on, abc"},
      {"cannot reach postgresql://bob:pw@db:5432/x?sslmode=on",
       "cannot reach postgresql://<redacted>@db:5432/x?sslmode=on"},
      {"no credentials in https://db.example/x or file:///a@b",
       "no credentials in https://db.example/x or file:///a@b"},
      {"dsn host=db PASSWORD=p4ss; user=u pwd='x'",
       "dsn host=db PASSWORD=<redacted>; user=u pwd='<redacted>'"},
      {"bad password=", "bad password="},
      {"quoted password=\"a b\" stays out", "quoted password=\"<redacted>\" stays out"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubReason(c.reason, secrets), c.scrubbed) << c.reason;
}

TEST_F(OpenTest, ShutdownRefusesOpensAndTransportsAndCountsOnlyRegisteredSessions) {
  Make();
  const std::string alices = *Open(kAlice, "main");
  ASSERT_TRUE(Open(kBob, "main").has_value());
  auto in_use = manager->get(alices, kAlice);
  ASSERT_TRUE(in_use.has_value());
  const auto transport = manager->register_transport(kAlice, std::nullopt);
  ASSERT_TRUE(transport.has_value());
  // Counts the two sessions, one of them in use, and leaves out the registered transport.
  EXPECT_EQ(*manager->close_all(), 2u);
  EXPECT_EQ(manager->get(alices, kAlice).error().message(), "session was not found");
  EXPECT_EQ(Open(kAlice, "main").error().message(), "proxy is shutting down");
  EXPECT_EQ(manager->register_transport(kAlice, std::nullopt).error().message(), "proxy is shutting down");
  // A session in use stays usable for its running call, then goes.
  EXPECT_TRUE((*in_use)->new_statement().has_value());
  ASSERT_TRUE(log->wait_for("release connection on corvane-session-cleanup"));  // bob's
  // Alice's session was closed as well, but the pointer in in_use puts off its teardown, so bob's
  // is the only release so far.
  EXPECT_EQ(log->count("release connection on corvane-session-cleanup"), 1u);
  // Resets the pointer inside the result. It is the last one to alice's session, so its teardown
  // starts here.
  in_use->reset();
  EXPECT_TRUE(log->wait_for("release connection on corvane-session-cleanup", 2));
}

TEST_F(OpenTest, CloseChecksTheOwnerAndRemovesWithoutCancelling) {
  Make();
  const std::string id = *Open(kAlice, "main");
  EXPECT_EQ(manager->close(id, kBob).error().message(),
            "session does not belong to the authenticated principal");
  EXPECT_EQ(manager->close(id, kBob).error().status(), ADBC_STATUS_UNAUTHORIZED);
  EXPECT_EQ(manager->close("nope", kAlice).error().message(), "session was not found");
  // Bob's two refused attempts left the session registered, so its owner can still get it.
  auto in_use = *manager->get(id, kAlice);
  // Takes the session out of the registry at once, while in_use keeps the object itself alive.
  ASSERT_TRUE(manager->close(id, kAlice).has_value());
  EXPECT_EQ(manager->get(id, kAlice).error().message(), "session was not found");
  EXPECT_TRUE(in_use->new_statement().has_value()) << "the running call completes normally";
  // This thread name belongs to close_transport(). A plain close() leaves a running call alone.
  EXPECT_EQ(log->count("cancel connection on corvane-disconnect-cancel"), 0u);
}

TEST_F(OpenTest, CloseTransportRevokesItsSessionsAndCancelsTheOnesInUse) {
  Make();
  // An unknown transport is not an error: there is nothing to close, so the count is 0.
  EXPECT_EQ(*manager->close_transport("never-registered"), 0u);
  const std::string transport = *manager->register_transport(kAlice, std::nullopt);
  const std::string busy = *Open(kAlice, "main", transport);
  const std::string idle = *Open(kAlice, "main", transport);
  const std::string unbound = *Open(kAlice, "main");
  auto held = *manager->get(busy, kAlice);

  // Counts the busy and the idle session. The third was opened without the transport and must
  // outlive it.
  EXPECT_EQ(*manager->close_transport(transport), 2u);
  EXPECT_EQ(manager->get(busy, kAlice).error().message(), "session was not found");
  EXPECT_EQ(manager->get(idle, kAlice).error().message(), "session was not found");
  EXPECT_TRUE(manager->get(unbound, kAlice).has_value());
  EXPECT_EQ(Open(kAlice, "main", transport).error().message(),
            "closed or unavailable transport connection was not found");

  // The busy session is torn down only once its last pointer is gone, so without this the wait for
  // three releases below could not succeed.
  held.reset();
  ASSERT_TRUE(manager->close(unbound, kAlice).has_value());
  ASSERT_TRUE(log->wait_for("release connection on corvane-session-cleanup", 3));
  // One cancel for the session in use; every teardown cancels its own connection.
  ASSERT_TRUE(log->wait_for("cancel connection on corvane-disconnect-cancel"));
  EXPECT_EQ(log->count("cancel connection on corvane-disconnect-cancel"), 1u);
  // An exact count is possible here because each teardown cancels its connection before releasing
  // it, and all three releases have been seen.
  EXPECT_EQ(log->count("cancel connection on corvane-session-cleanup"), 3u);
  EXPECT_EQ(log->count("release connection on corvane-session-cleanup"), 3u);
}

TEST_F(OpenTest, CloseAllLetsRunningCallsFinishUntilTheyAreCancelled) {
  Make();
  const std::string busy = *Open(kAlice, "main");
  const std::string ended = *Open(kAlice, "main");
  (void)*Open(kAlice, "main");
  auto held = *manager->get(busy, kAlice);
  auto finishing = *manager->get(ended, kAlice);

  EXPECT_EQ(*manager->close_all(), 3u);
  EXPECT_EQ(manager->get(busy, kAlice).error().message(), "session was not found");
  EXPECT_TRUE(held->new_statement().has_value()) << "a running call keeps its session";
  // close_all() only takes sessions out of the registry. Cancelling those still in use is the
  // separate step cancel_closed_in_use().
  EXPECT_EQ(log->count("cancel connection on corvane-shutdown-cancel"), 0u);

  // Only the session a call still uses is cancelled, once.
  finishing.reset();
  // Three sessions were closed, but only `busy` still has a holder. The second call returns 0
  // because that session has been cancelled already.
  EXPECT_EQ(*manager->cancel_closed_in_use(), 1u);
  EXPECT_EQ(*manager->cancel_closed_in_use(), 0u);
  ASSERT_TRUE(log->wait_for("cancel connection on corvane-shutdown-cancel"));
  held.reset();
  ASSERT_TRUE(log->wait_for("release connection on corvane-session-cleanup", 3));
  EXPECT_EQ(log->count("cancel connection on corvane-shutdown-cancel"), 1u);
}

TEST_F(OpenTest, TeardownCancelsTheConnectionThenEveryStatementThenReleasesOffTheCaller) {
  Make();
  const std::string id = *Open(kAlice, "main");
  {
    // The inner block drops this pointer before close(), so nothing puts the teardown off. The
    // statements stay with the session, although the results of new_statement() are thrown away.
    auto session = *manager->get(id, kAlice);
    ASSERT_TRUE(session->new_statement().has_value());
    ASSERT_TRUE(session->new_statement().has_value());
  }
  ASSERT_TRUE(manager->close(id, kAlice).has_value());
  // The connection's release is the last event of a teardown, so once it is seen the log is
  // complete and can be copied.
  ASSERT_TRUE(log->wait_for("release connection on corvane-session-cleanup"));
  std::vector<std::string> events = log->events();
  // Skips the events of the open, so that only what follows the connection's cancel is compared.
  auto cleanup = std::find(events.begin(), events.end(), "cancel connection on corvane-session-cleanup");
  ASSERT_NE(cleanup, events.end());
  std::vector<std::string> after(cleanup + 1, events.end());
  // Two statement cancels, two statement releases and the connection's release.
  ASSERT_EQ(after.size(), 5u);
  // The order of the two statements among themselves is left open, so each pair is sorted on its
  // own. Sorting all the events together would hide a release that came before a cancel.
  std::sort(after.begin(), after.begin() + 2);
  EXPECT_EQ(after[0], "cancel statement1 on corvane-session-cleanup");
  EXPECT_EQ(after[1], "cancel statement2 on corvane-session-cleanup");
  std::sort(after.begin() + 2, after.begin() + 4);
  EXPECT_EQ(after[2], "release statement1 on corvane-session-cleanup");
  EXPECT_EQ(after[3], "release statement2 on corvane-session-cleanup");
  EXPECT_EQ(after[4], "release connection on corvane-session-cleanup");
}

}  // namespace
}  // namespace corvane_server::session
