#include "corvane_server/session/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "logging/log.h"
#include "manual_env.h"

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
  std::thread thread;
  Result<int> outcome = 0;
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
