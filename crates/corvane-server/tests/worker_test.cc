#include "corvane_server/session/worker.h"
#include "corvane_server/session/core_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "logging/log.h"
#include "manual_env.h"
#include "tazu_rpc/server/call_cancellation.h"

namespace corvane_server::session {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SessionWorker> StartWorker(runtime::Duration timeout,
                                           runtime::EnvPtr env = runtime::Env::Default()) {
  auto worker = SessionWorker::start(timeout, std::move(env));
  EXPECT_TRUE(worker.has_value());
  return std::move(*worker);
}

void ExpectError(const AdbcError& error, AdbcStatusCode status, const std::string& message) {
  EXPECT_EQ(error.status(), status);
  EXPECT_EQ(error.message(), message);
  EXPECT_EQ(error.vendor_code(), 0);
  EXPECT_EQ(error.sqlstate(), (std::array<char, 5>{}));
  EXPECT_TRUE(error.details().empty());
}

// Calls the worker from another thread; the outcome is read after join().
struct BackgroundCall {
  // Before the thread, which may write it before a later member is made.
  Result<int> outcome = 0;
  std::thread thread;
  template <typename Body>
  BackgroundCall(SessionWorker& worker, Body body)
      : thread([this, &worker, body = std::move(body)]() mutable {
          outcome = worker.call(std::move(body));
        }) {}
  void join() { thread.join(); }
};

TEST(SessionWorker, RunsJobsInSubmissionOrderOnItsOwnNamedThread) {
  auto worker = StartWorker(30s);
  std::vector<int> order;  // touched only by jobs, one at a time
  for (int i = 0; i < 5; ++i) {
    auto reply = worker->call([&order, i]() -> Result<std::string> {
      order.push_back(i);
      return runtime::current_thread_name();
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "corvane-session");
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The operating system keeps the name within its 15-byte limit.
  auto os_name = worker->call([]() -> Result<std::string> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name);
  });
  EXPECT_EQ(*os_name, "corvane-session");

  auto error =
      worker->call([]() -> Result<void> { return backend::Fail(ADBC_STATUS_IO, "driver says no"); });
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().status(), ADBC_STATUS_IO);  // the job's error, unchanged
  EXPECT_EQ(error.error().message(), "driver says no");
}

TEST(SessionWorker, RefusesAJobWhen32AlreadyWaitAndAcceptsOnceOneLeaves) {
  auto worker = StartWorker(60s);
  std::latch started(1), release(1);
  BackgroundCall running(*worker, [&]() -> Result<int> {
    started.count_down();
    release.wait();
    return 1;
  });
  started.wait();

  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<BackgroundCall>> waiting;
  for (size_t i = 0; i < SessionWorker::kQueueCapacity; ++i) {
    waiting.push_back(std::make_unique<BackgroundCall>(*worker, [&]() -> Result<int> {
      ++ran;
      return 2;
    }));
  }
  worker->wait_until_waiting(SessionWorker::kQueueCapacity);

  std::atomic<bool> refused_body_ran{false};
  auto refused = worker->call([&]() -> Result<int> {
    refused_body_ran = true;
    return 3;
  });
  ASSERT_FALSE(refused.has_value());
  ExpectError(refused.error(), ADBC_STATUS_INVALID_STATE, "session worker queue is full");

  release.count_down();
  running.join();
  for (auto& call : waiting) {
    call->join();
    EXPECT_EQ(call->outcome.value_or(-1), 2);
  }
  EXPECT_EQ(ran.load(), 32);
  EXPECT_FALSE(refused_body_ran.load());
  EXPECT_EQ(worker->call([]() -> Result<int> { return 4; }).value_or(-1), 4);
}

TEST(SessionWorker, TimedOutCallLeavesTheJobRunningAndTheLateOutcomeDiesOnTheWorker) {
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(50ms, env);
  std::latch started(1), release(1), released(1);
  std::string released_on;
  // The deadline passes once the job is running.
  std::jthread clock([&] {
    started.wait();
    env->advance_when_waiting(50ms);
  });
  auto timed_out = worker->call([&]() -> Result<backend::BatchReaderPtr> {
    started.count_down();
    release.wait();
    return backend::BatchReaderPtr(std::make_unique<testing::FakeReader>([&](const std::string& thread) {
      released_on = thread;
      released.count_down();
    }));
  });
  ASSERT_FALSE(timed_out.has_value());
  ExpectError(timed_out.error(), ADBC_STATUS_TIMEOUT, "downstream operation exceeded 50ms");

  release.count_down();
  released.wait();
  // Never the caller's thread: another job of the session may run by then.
  EXPECT_EQ(released_on, "corvane-session");
  // The session stays usable: a call queued behind the slow job succeeds.
  EXPECT_EQ(worker->call([]() -> Result<int> { return 5; }).value_or(-1), 5);
}

// A driver object whose running call ends once it is cancelled: what a
// runaway query's statement is to a job that names it.
class StoppableCall : public backend::CancelHandle {
 public:
  Result<void> cancel() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++cancels_;
    }
    changed_.notify_all();
    return {};
  }
  // Runs until cancelled: the cancelled error a driver answers.
  Result<int> run() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return cancels_ > 0; });
    return backend::Fail(ADBC_STATUS_CANCELLED, "interrupted");
  }
  int cancels() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancels_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int cancels_ = 0;
};

TEST(SessionWorker, TimedOutCallCancelsItsRunningJobAndNoLaterOne) {
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(50ms, env);
  auto runaway = std::make_shared<StoppableCall>();
  std::latch started(1);
  std::jthread clock([&] {
    started.wait();
    env->advance_when_waiting(50ms);
  });
  auto timed_out = worker->call([&, runaway]() -> Result<int> {
    EXPECT_TRUE(SessionWorker::cancel_through(runaway).has_value());
    started.count_down();
    return runaway->run();
  });
  ASSERT_FALSE(timed_out.has_value());
  // The caller's answer is the time-out's, not the driver's.
  ExpectError(timed_out.error(), ADBC_STATUS_TIMEOUT, "downstream operation exceeded 50ms");
  // The worker goes on with the next job; that job's object is not
  // cancelled by the earlier give-up.
  auto next = std::make_shared<testing::CountingCancel>();
  EXPECT_EQ(worker
                ->call([next]() -> Result<int> {
                  if (!SessionWorker::cancel_through(next)) return -1;
                  return 7;
                })
                .value_or(-1),
            7);
  EXPECT_EQ(runaway->cancels(), 1);
  EXPECT_EQ(next->calls.load(), 0);
}

TEST(SessionWorker, JobGivenUpBeforeItNamesItsDriverObjectStartsNoDriverWork) {
  // A driver's cancel reaches only what it is doing: work started after
  // the cancel would run on.
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(50ms, env);
  auto runaway = std::make_shared<StoppableCall>();
  std::latch started(1), gave_up(1);
  std::jthread clock([&] {
    started.wait();
    env->advance_when_waiting(50ms);
  });
  Result<void> named;
  BackgroundCall call(*worker, [&, runaway]() -> Result<int> {
    started.count_down();
    gave_up.wait();
    named = SessionWorker::cancel_through(runaway);
    if (!named) return std::unexpected(named.error());
    return runaway->run();
  });
  call.join();
  gave_up.count_down();
  ASSERT_FALSE(call.outcome.has_value());
  EXPECT_EQ(call.outcome.error().status(), ADBC_STATUS_TIMEOUT);
  EXPECT_EQ(worker->call([]() -> Result<int> { return 8; }).value_or(-1), 8);
  ASSERT_FALSE(named.has_value());
  ExpectError(named.error(), ADBC_STATUS_CANCELLED, "the caller went away");
  EXPECT_EQ(runaway->cancels(), 0);
}

TEST(SessionWorker, CallWhoseClientGoesStopsWaitingAndCancelsItsJob) {
  auto worker = StartWorker(1h);
  auto gone = std::make_shared<tazu_rpc::server::CallCancellation>();
  // Running: the job is cancelled through its statement.
  auto runaway = std::make_shared<StoppableCall>();
  std::latch started(1);
  std::jthread client([&] {
    started.wait();
    gone->cancel();
  });
  Result<int> left = 0;
  {
    const tazu_rpc::server::CallCancellation::Scope scope(gone);
    left = worker->call([&, runaway]() -> Result<int> {
      EXPECT_TRUE(SessionWorker::cancel_through(runaway).has_value());
      started.count_down();
      return runaway->run();
    });
  }
  ASSERT_FALSE(left.has_value());
  ExpectError(left.error(), ADBC_STATUS_CANCELLED, "the caller went away");
  EXPECT_EQ(worker->call([]() -> Result<int> { return 1; }).value_or(-1), 1);
  EXPECT_EQ(runaway->cancels(), 1);

  // Queued behind a job whose caller waits: the caller stops waiting at
  // once and the job never runs; the running one is left alone.
  std::latch blocking(1), release(1);
  BackgroundCall blocker(*worker, [&]() -> Result<int> {
    blocking.count_down();
    release.wait();
    return 2;
  });
  blocking.wait();
  auto queued_gone = std::make_shared<tazu_rpc::server::CallCancellation>();
  std::jthread queued_client([&] {
    worker->wait_until_waiting(1);
    queued_gone->cancel();
  });
  std::atomic<bool> ran{false};
  Result<int> queued = 0;
  {
    const tazu_rpc::server::CallCancellation::Scope scope(queued_gone);
    queued = worker->call([&]() -> Result<int> {
      ran = true;
      return 3;
    });
  }
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().status(), ADBC_STATUS_CANCELLED);
  release.count_down();
  blocker.join();
  EXPECT_EQ(blocker.outcome.value_or(-1), 2);
  EXPECT_EQ(worker->call([]() -> Result<int> { return 4; }).value_or(-1), 4);
  EXPECT_FALSE(ran.load());
  // A call made once its client has gone: its job never runs.
  {
    const tazu_rpc::server::CallCancellation::Scope scope(queued_gone);
    EXPECT_FALSE(worker
                     ->call([&]() -> Result<int> {
                       ran = true;
                       return 5;
                     })
                     .has_value());
  }
  EXPECT_EQ(worker->call([]() -> Result<int> { return 6; }).value_or(-1), 6);
  EXPECT_FALSE(ran.load());
}

// The transport watches for a call's client only once the call has waited
// a while: a job that answers at once costs its call no watch.
TEST(SessionWorker, ACallsClientIsWatchedForOnlyOnceItsWaitHasLasted) {
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(1h, env);
  auto gone = std::make_shared<tazu_rpc::server::CallCancellation>();
  std::atomic<int> watches{0};
  std::latch watched(1);
  runtime::Instant watched_at{};
  gone->when_awaited([&] {
    watched_at = env->now();
    ++watches;
    watched.count_down();
  });
  const tazu_rpc::server::CallCancellation::Scope scope(gone);
  EXPECT_EQ(worker->call([]() -> Result<int> { return 1; }).value_or(-1), 1);
  EXPECT_EQ(watches.load(), 0);

  // A job that waits for the watch: its call is watched for once its wait
  // has lasted, and not before.
  const runtime::Instant start = env->now();
  std::jthread clock([&] {
    env->advance_when_waiting(SessionWorker::kWatchCallerAfter / 2);
    env->advance_when_waiting(SessionWorker::kWatchCallerAfter / 2);
  });
  EXPECT_EQ(worker
                ->call([&]() -> Result<int> {
                  watched.wait();
                  return 2;
                })
                .value_or(-1),
            2);
  EXPECT_EQ(watches.load(), 1);
  EXPECT_GE(watched_at - start, SessionWorker::kWatchCallerAfter);
}

TEST(SessionWorker, JobWhoseCallerGaveUpWhileItWasQueuedNeverRuns) {
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(50ms, env);
  std::latch started(1), release(1);
  BackgroundCall blocker(*worker, [&]() -> Result<int> {
    started.count_down();
    release.wait();
    return 1;
  });
  started.wait();
  // Both the blocker's caller and this one give up.
  std::jthread clock([&] { env->advance_when_waiting(50ms, 2); });
  std::atomic<bool> body_ran{false};
  auto gave_up = worker->call([&]() -> Result<int> {
    body_ran = true;
    return 2;
  });
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().status(), ADBC_STATUS_TIMEOUT);
  release.count_down();
  blocker.join();
  // FIFO: by the time this call replies, the abandoned job has been taken.
  EXPECT_EQ(worker->call([]() -> Result<int> { return 3; }).value_or(-1), 3);
  EXPECT_FALSE(body_ran.load());
}

TEST(SessionWorker, ThrowingJobStopsTheWorkerForItsCallerQueuedCallersAndLaterCalls) {
  logging::ScopedCapture capture;
  auto worker = StartWorker(60s);
  std::latch started(1), release(1);
  BackgroundCall thrower(*worker, [&]() -> Result<int> {
    started.count_down();
    release.wait();
    throw std::runtime_error("boom");
  });
  started.wait();
  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<BackgroundCall>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<BackgroundCall>(*worker, [&]() -> Result<int> {
      ++ran;
      return 0;
    }));
  }
  worker->wait_until_waiting(3);
  release.count_down();

  thrower.join();
  ASSERT_FALSE(thrower.outcome.has_value());
  ExpectError(thrower.outcome.error(), ADBC_STATUS_INTERNAL, "session worker stopped");
  for (auto& call : queued) {
    call->join();
    ASSERT_FALSE(call->outcome.has_value());
    ExpectError(call->outcome.error(), ADBC_STATUS_INTERNAL, "session worker stopped");
  }
  EXPECT_EQ(ran.load(), 0);
  auto later = worker->call([]() -> Result<int> { return 1; });
  ASSERT_FALSE(later.has_value());
  ExpectError(later.error(), ADBC_STATUS_INTERNAL, "session worker stopped");
  EXPECT_EQ(capture.sink().WithMessage("session worker stopped by a failing job").size(), 1u);
}

TEST(SessionWorker, ReleasingTheWorkerLetsItSkipAbandonedJobsAndEnd) {
  auto env = std::make_shared<testing::ManualEnv>();
  auto worker = StartWorker(20ms, env);
  std::latch started(1), release(1);
  BackgroundCall blocker(*worker, [&]() -> Result<int> {
    started.count_down();
    release.wait();
    return 1;
  });
  started.wait();
  // Each queued job carries a share of the sentinel; it dies when the last
  // job is released, which the worker does after skipping them all.
  std::latch all_released(1);
  std::string released_on;
  std::atomic<int> ran{0};
  {
    auto sentinel = std::shared_ptr<int>(new int(0), [&](int* p) {
      released_on = runtime::current_thread_name();
      delete p;
      all_released.count_down();
    });
    for (int i = 0; i < 4; ++i) {
      // The first time out ends the blocker's wait too.
      std::jthread clock([&] { env->advance_when_waiting(20ms, i == 0 ? 2 : 1); });
      auto outcome = worker->call([&ran, sentinel]() -> Result<int> {
        ++ran;
        return 0;
      });
      EXPECT_EQ(outcome.error().status(), ADBC_STATUS_TIMEOUT);
    }
  }
  blocker.join();  // timed out too; its job still runs
  worker.reset();
  release.count_down();
  all_released.wait();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(released_on, "corvane-session");
}

// A job's follow-up (a result's read ahead) runs once its caller has its
// answer: a client that goes then cancels nothing, and the follow-up's
// work is left to end.
TEST(SessionWorker, ACallersGoingAfterItsAnswerLeavesTheFollowUpAlone) {
  auto worker = StartWorker(1h);
  auto gone = std::make_shared<tazu_rpc::server::CallCancellation>();
  auto read_ahead = std::make_shared<StoppableCall>();
  std::latch following(1), left(1);
  Result<int> followed_by = 0;
  {
    const tazu_rpc::server::CallCancellation::Scope scope(gone);
    auto answered = worker->call_then([]() -> Result<int> { return 1; },
                                      [&, read_ahead](const Result<int>&) {
                                        return [&, read_ahead] {
                                          EXPECT_TRUE(SessionWorker::cancel_through(read_ahead).has_value());
                                          following.count_down();
                                          left.wait();
                                          EXPECT_FALSE(SessionWorker::current_job_cancelled());
                                          (void)read_ahead->cancel();
                                        };
                                      });
    EXPECT_EQ(answered.value_or(-1), 1);
    following.wait();
    gone->cancel();
    left.count_down();
  }
  EXPECT_EQ(worker->call([]() -> Result<int> { return 2; }).value_or(-1), 2);
  // Only the follow-up's own end, not the caller's going.
  EXPECT_EQ(read_ahead->cancels(), 1);
}

// Work no caller waits for (posted, or a follow-up) is bounded by the
// driver-operation time-out itself; a caller that waits for it and gives
// up cancels it.
TEST(SessionWorker, WorkNobodyWaitsForIsCancelledAtTheTimeOutAndByAWaiterThatGivesUp) {
  struct Row {
    const char* name;
    bool posted;  // else a follow-up
    bool awaited;  // a waiter waits for it, and its client goes
  };
  for (const Row& row : {Row{"posted", true, false}, Row{"follow-up", false, false},
                         Row{"posted and awaited", true, true}}) {
    SCOPED_TRACE(row.name);
    auto env = std::make_shared<testing::ManualEnv>();
    auto worker = StartWorker(50ms, env);
    auto runaway = std::make_shared<StoppableCall>();
    auto [signal, done] = runtime::make_reply_channel<bool>();
    std::latch started(1);
    std::atomic<bool> told_cancelled{false};
    auto work = [&, runaway, signal = std::make_shared<runtime::ReplySender<bool>>(std::move(signal))] {
      EXPECT_TRUE(SessionWorker::cancel_through(runaway).has_value());
      started.count_down();
      (void)runaway->run();
      told_cancelled = SessionWorker::current_job_cancelled();
      signal->send(true);
    };
    const uint64_t ticket = worker->issue_ticket();
    if (row.posted) {
      ASSERT_TRUE(worker->post(work, ticket));
    } else {
      EXPECT_EQ(worker->call_then([]() -> Result<int> { return 1; },
                                  [&](const Result<int>&) { return work; })
                    .value_or(-1),
                1);
    }
    started.wait();
    if (row.awaited) {
      // The waiter's client goes: the waiter cancels the work it waited
      // for, well before the work's own deadline.
      auto gone = std::make_shared<tazu_rpc::server::CallCancellation>();
      std::jthread client([&] { gone->cancel(); });
      const tazu_rpc::server::CallCancellation::Scope scope(gone);
      auto waited = worker->await(std::move(done), ticket);
      ASSERT_FALSE(waited.has_value());
      ExpectError(waited.error(), ADBC_STATUS_CANCELLED, "the caller went away");
    } else {
      // Its deadline, armed as it began, passes.
      env->advance(50ms);
    }
    EXPECT_EQ(worker->call([]() -> Result<int> { return 2; }).value_or(-1), 2);
    EXPECT_EQ(runaway->cancels(), 1);
    EXPECT_TRUE(told_cancelled.load());
  }
}

// One caller past its share runs more only while a core is free and no
// other caller's job waits; a caller below its share never waits.
TEST(CoreShares, ACallerPastItsShareWaitsWhileAnotherCallersJobWaits) {
  auto shares = CoreShares::Make(/*cores=*/2, /*share=*/1);
  EXPECT_GE(CoreShares::Make()->share(), 1u);
  EXPECT_EQ(CoreShares::Make()->share(), std::max<size_t>(1, CoreShares::Make()->cores() / 2));
  auto alice = shares->of("alice");
  auto bob = shares->of("bob");
  auto carol = shares->of("carol");
  EXPECT_EQ(shares->of("alice"), alice);
  // Alone, alice has every core.
  std::optional<CoreShare::Running> a1 = alice->enter();
  std::optional<CoreShare::Running> a2 = alice->enter();
  EXPECT_EQ(shares->running("alice"), 2u);
  // No core free: alice's third waits; bob, below his share, does not.
  std::atomic<bool> a3_in{false};
  std::jthread a3([&] {
    CoreShare::Running place = alice->enter();
    a3_in = true;
  });
  while (shares->waiting("alice") != 1) std::this_thread::yield();
  std::optional<CoreShare::Running> b1 = bob->enter();
  EXPECT_EQ(shares->running("bob"), 1u);
  // Carol's second job waits too: now another caller's job waits, and a
  // freed core goes to neither past its share.
  std::optional<CoreShare::Running> c1 = carol->enter();
  std::atomic<bool> c2_in{false};
  std::jthread c2([&] {
    CoreShare::Running place = carol->enter();
    c2_in = true;
  });
  while (shares->waiting("carol") != 1) std::this_thread::yield();
  b1.reset();
  c1.reset();
  // Carol's own job ended: her waiting one runs, within her share.
  c2.join();
  EXPECT_TRUE(c2_in.load());
  EXPECT_FALSE(a3_in.load());
  EXPECT_EQ(shares->running("alice"), 2u);
  // Alice's own job ends: hers runs.
  a1.reset();
  a3.join();
  EXPECT_TRUE(a3_in.load());
  a2.reset();
  EXPECT_EQ(shares->running_in_all(), 0u);
}

TEST(SessionWorker, FailingThreadStartIsReported) {
  auto env = std::make_shared<testing::ManualEnv>();
  env->fail_thread_starts_named(SessionWorker::kThreadName);
  auto worker = SessionWorker::start(1s, env);
  ASSERT_FALSE(worker.has_value());
  ExpectError(worker.error(), ADBC_STATUS_INTERNAL,
              "start session worker: " +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST(SessionWorker, TimeoutTooLargeForTheClockWaitsWithoutLimit) {
  auto worker = StartWorker(runtime::Duration::max());
  std::latch release(1);
  std::thread releaser([&] { release.count_down(); });
  auto reply = worker->call([&]() -> Result<int> {
    release.wait();
    return 9;
  });
  releaser.join();
  EXPECT_EQ(reply.value_or(-1), 9);
  EXPECT_EQ(detail::worker_timed_out(270s).message(), "downstream operation exceeded 270s");
  EXPECT_EQ(detail::worker_timed_out(1500ms).message(), "downstream operation exceeded 1.5s");
}

}  // namespace
}  // namespace corvane_server::session
