#include "tazu_rpc/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tazu_rpc::runtime {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Runtime> MakeRuntime(RuntimeOptions options = {}) {
  if (options.io_threads == 0) options.io_threads = 2;
  auto runtime = Runtime::New(options);
  EXPECT_TRUE(runtime.has_value());
  return *runtime;
}

// Waits (bounded) until `condition` holds; the pool's idle expiry is a real
// timer, so tests poll it instead of sleeping a fixed time.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

TEST(CancellationToken, ParentCancelsChildrenButNotTheReverse) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
  // Copies are handles on one flag.
  CancellationToken copy = root;
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(copy, root);
}

TEST(CancellationToken, CallbacksRunOnceAndDroppedRegistrationsNever) {
  CancellationToken root;
  CancellationToken child = root.child();
  int on_root = 0, on_child = 0, dropped = 0;
  CancelRegistration a = root.on_cancel([&] { ++on_root; });
  CancelRegistration b = child.on_cancel([&] { ++on_child; });
  {
    CancelRegistration c = root.on_cancel([&] { ++dropped; });
  }

  root.cancel();
  root.cancel();
  child.cancel();
  EXPECT_EQ(on_root, 1);
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(dropped, 0);

  // Registered after the cancel: runs at once on the caller.
  int late = 0;
  CancelRegistration d = root.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  CancelRegistration registration = token.on_cancel([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  });
  std::thread canceller([&] { token.cancel(); });
  entered.wait();
  std::thread dropper([&] {
    registration.reset();
    // The callback must have returned before reset() does.
    EXPECT_TRUE(finished.load());
  });
  release.store(true);
  dropper.join();
  canceller.join();
}

TEST(CancellationToken, WaitReturnsOnCancelAndWaitForTimesOut) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread waiter([&] { token.wait(); });
  token.child().cancel();  // a child's cancel does not wake the parent's waiters
  token.cancel();
  waiter.join();
  EXPECT_TRUE(token.wait_for(0ms));
}

TEST(Runtime, PostAndTimersRunOnIoThreads) {
  auto runtime = MakeRuntime({.io_threads = 3});
  EXPECT_EQ(runtime->io_thread_count(), 3u);
  EXPECT_EQ(Runtime::current(), nullptr);

  std::latch posted(1);
  bool posted_on_io = false;
  runtime->post([&] {
    posted_on_io = runtime->on_io_thread() && Runtime::current() == runtime.get();
    posted.count_down();
  });
  posted.wait();
  EXPECT_TRUE(posted_on_io);

  std::latch fired(1);
  std::atomic<int> cancelled_fired{0};
  TimerHandle cancelled = runtime->after(50ms, [&] { cancelled_fired++; });
  cancelled.cancel();
  runtime->after(1ms, [&] { fired.count_down(); });
  fired.wait();

  // every(): the first tick is immediate; cancel stops further ticks.
  std::atomic<int> ticks{0};
  std::latch three(3);
  TimerHandle repeating = runtime->every(1ms, [&] {
    if (ticks.fetch_add(1) < 3) three.count_down();
  });
  three.wait();
  repeating.cancel();
  std::latch drained(1);
  runtime->after(20ms, [&] { drained.count_down(); });
  drained.wait();
  const int after_cancel = ticks.load();
  std::latch drained_again(1);
  runtime->after(20ms, [&] { drained_again.count_down(); });
  drained_again.wait();
  EXPECT_EQ(ticks.load(), after_cancel);
  EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST(Runtime, BlockingPoolGrowsOnDemandUpToItsCap) {
  // 64 jobs that only finish together need 64 threads at once.
  auto runtime = MakeRuntime({.max_blocking_threads = 512});
  constexpr int kJobs = 64;
  std::latch all_running(kJobs);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(runtime->spawn_blocking_future([&, i] {
      all_running.arrive_and_wait();
      EXPECT_EQ(Runtime::current(), runtime.get());
      return i;
    }));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_GE(runtime->blocking_thread_count(), static_cast<size_t>(kJobs));

  // With a cap of 3, 12 jobs never run more than 3 at once, and all run.
  auto capped = MakeRuntime({.max_blocking_threads = 3});
  std::mutex mu;
  int running = 0, most = 0, done = 0;
  std::latch finished(12);
  for (int i = 0; i < 12; ++i) {
    capped->spawn_blocking([&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(mu);
        --running;
        ++done;
      }
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(done, 12);
  EXPECT_LE(most, 3);
  EXPECT_LE(capped->blocking_thread_count(), 3u);
}

TEST(Runtime, IdleBlockingThreadsGoAndComeBack) {
  auto runtime = MakeRuntime({.blocking_keep_alive = 20ms});
  std::latch ran(4);
  std::latch release(1);
  for (int i = 0; i < 4; ++i) {
    runtime->spawn_blocking([&] {
      ran.count_down();
      release.wait();
    });
  }
  ran.wait();
  EXPECT_EQ(runtime->blocking_thread_count(), 4u);
  release.count_down();
  EXPECT_TRUE(Eventually([&] { return runtime->blocking_thread_count() == 0; }));
  // A later job starts a thread again.
  EXPECT_EQ(runtime->spawn_blocking_future([] { return 7; }).get(), 7);
}

TEST(Runtime, ShutdownWaitsForBlockingJobsAndDropsLaterOnes) {
  auto runtime = MakeRuntime({.max_blocking_threads = 1});
  std::atomic<int> finished{0};
  std::latch started(1);
  runtime->spawn_blocking([&] {
    started.count_down();
    std::this_thread::sleep_for(20ms);
    finished++;
  });
  // Queued behind the first job on the single thread: still runs.
  runtime->spawn_blocking([&] { finished++; });
  started.wait();
  runtime->shutdown();
  EXPECT_EQ(finished.load(), 2);

  std::future<int> dropped = runtime->spawn_blocking_future([] { return 1; });
  EXPECT_THROW(dropped.get(), std::future_error);
  runtime->post([] { FAIL() << "posted after shutdown"; });
  runtime->shutdown();
}

TEST(Runtime, AJobOnAThreadOfItsOwnRunsBesideAFullPoolAndShutdownWaitsForIt) {
  auto runtime = MakeRuntime({.max_blocking_threads = 1});
  EXPECT_EQ(runtime->max_blocking_threads(), 1u);
  std::latch pool_busy(1), release(1);
  runtime->spawn_blocking([&] {
    pool_busy.count_down();
    release.wait();
  });
  pool_busy.wait();
  // The pool's one thread is taken; this job does not wait for it.
  std::latch alone_ran(1);
  std::atomic<bool> alone_finished{false};
  runtime->spawn_blocking_thread([&] {
    EXPECT_EQ(Runtime::current(), runtime.get());
    alone_ran.count_down();
    release.wait();
    alone_finished = true;
  });
  alone_ran.wait();
  std::thread releaser([&] { release.count_down(); });
  runtime->shutdown();
  releaser.join();
  EXPECT_TRUE(alone_finished.load());

  bool dropped_ran = false;
  runtime->spawn_blocking_thread([&] { dropped_ran = true; });
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(runtime->blocking_thread_count(), 0u);
}

TEST(Runtime, ABlockingSectionRunsWhereItWasAskedForWhileAStandInServesTheLoop) {
  auto runtime = MakeRuntime({.io_threads = 1, .max_blocking_threads = 1, .blocking_keep_alive = 20ms});
  std::latch entered(1), release(1);
  std::atomic<bool> on_io{false};
  runtime->post([&] {
    runtime->spawn_blocking_section([&] {
      on_io = runtime->on_io_thread();
      entered.count_down();
      release.wait();
    });
  });
  entered.wait();
  // No hand-off: the section holds the one I/O thread that asked for it.
  EXPECT_TRUE(on_io.load());
  EXPECT_EQ(runtime->blocking_section_count(), 1u);
  EXPECT_EQ(runtime->stand_in_count(), 1u);
  // The loop still runs tasks and timers.
  std::latch posted(1), timed(1);
  runtime->post([&] { posted.count_down(); });
  runtime->after(1ms, [&] { timed.count_down(); });
  posted.wait();
  timed.wait();
  // Past the cap, a section's job goes to the blocking pool instead.
  std::promise<bool> second_on_io;
  runtime->post([&] {
    runtime->spawn_blocking_section([&] { second_on_io.set_value(runtime->on_io_thread()); });
  });
  EXPECT_FALSE(second_on_io.get_future().get());
  release.count_down();
  EXPECT_TRUE(Eventually([&] { return runtime->blocking_section_count() == 0; }));
  // With its I/O thread back, the stand-in leaves after the keep-alive.
  EXPECT_TRUE(Eventually([&] { return runtime->stand_in_count() == 0; }));
  std::promise<bool> again;
  runtime->post([&] { runtime->spawn_blocking_section([&] { again.set_value(runtime->on_io_thread()); }); });
  EXPECT_TRUE(again.get_future().get());
  runtime->shutdown();
  EXPECT_EQ(runtime->stand_in_count(), 0u);
}

TEST(Runtime, AStandInLeavingTheLoopStrandsNothingItsLastTaskQueued) {
  auto runtime = MakeRuntime({.io_threads = 1});
  std::latch entered(1), release(1);
  runtime->post([&] {
    runtime->spawn_blocking_section([&] {
      entered.count_down();
      release.wait();
    });
  });
  entered.wait();
  // The I/O thread is held, so this task runs on the stand-in. It lets the
  // section go, and once its thread is back queues a section of its own;
  // the stand-in, no longer needed, leaves the loop after this task.
  std::promise<void> ran;
  runtime->post([&] {
    release.count_down();
    while (runtime->blocking_section_count() != 0) std::this_thread::yield();
    runtime->spawn_blocking_section([&] { ran.set_value(); });
  });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, ATaskThatThrowsOnAStandInLeavesTheLoopServed) {
  auto runtime = MakeRuntime({.io_threads = 1, .blocking_keep_alive = 20ms});
  std::latch entered(1), release(1);
  runtime->post([&] {
    runtime->spawn_blocking_section([&] {
      entered.count_down();
      release.wait();
    });
  });
  entered.wait();
  // The one I/O thread is held, so the stand-in runs this task.
  std::promise<bool> thrown_on_io;
  runtime->post([&] {
    thrown_on_io.set_value(runtime->on_io_thread());
    throw std::runtime_error("task failed");
  });
  EXPECT_FALSE(thrown_on_io.get_future().get());
  // The stand-in goes on serving while the section still blocks...
  std::promise<void> after_throw;
  runtime->post([&] { after_throw.set_value(); });
  EXPECT_EQ(after_throw.get_future().wait_for(10s), std::future_status::ready);
  release.count_down();
  EXPECT_TRUE(Eventually([&] { return runtime->blocking_section_count() == 0; }));

  // ...and a later section that blocks the I/O thread again finds the
  // loop served.
  std::latch later_entered(1), later_release(1);
  runtime->post([&] {
    runtime->spawn_blocking_section([&] {
      later_entered.count_down();
      later_release.wait();
    });
  });
  later_entered.wait();
  std::promise<void> during_later;
  runtime->post([&] { during_later.set_value(); });
  EXPECT_EQ(during_later.get_future().wait_for(10s), std::future_status::ready);
  later_release.count_down();
  // No place of a stand-in is left counted once the loop needs none.
  EXPECT_TRUE(Eventually(
      [&] { return runtime->blocking_section_count() == 0 && runtime->stand_in_count() == 0; }));
}

TEST(Runtime, ASectionMayWaitForASectionItAskedFor) {
  for (size_t io_threads : {1u, 4u}) {
    SCOPED_TRACE(io_threads);
    auto runtime = MakeRuntime({.io_threads = io_threads});
    std::promise<std::future_status> outer;
    runtime->post([&] {
      runtime->spawn_blocking_section([&] {
        std::promise<void> inner;
        runtime->spawn_blocking_section([&] { inner.set_value(); });
        // Bounded, so a nested section stranded behind this one fails the
        // test instead of hanging it.
        outer.set_value(inner.get_future().wait_for(10s));
      });
    });
    auto outer_done = outer.get_future();
    ASSERT_EQ(outer_done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outer_done.get(), std::future_status::ready);
  }
}

TEST(Runtime, ABlockingJobMayReleaseTheLastReference) {
  auto runtime = MakeRuntime();
  std::latch done(1);
  std::shared_ptr<Runtime> held = runtime;
  runtime.reset();
  held->spawn_blocking([held = std::move(held), &done]() mutable {
    // The runtime is destroyed on its own pool thread here.
    held.reset();
    done.count_down();
  });
  done.wait();
}

TEST(Runtime, RefusesAnEmptyBlockingPool) {
  auto runtime = Runtime::New({.max_blocking_threads = 0});
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().error_type, "RuntimeError");
}

}  // namespace
}  // namespace tazu_rpc::runtime
