// Signals on the runtime: SIGUSR1 and SIGUSR2, which nothing else in the
// test process uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <string>
#include <mutex>

#include "tazu_rpc/signals.h"

namespace tazu_rpc::runtime {
namespace {

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

TEST(SignalHandler, EveryHandlerOfASignalIsCalledUntilItGoes) {
  auto runtime = Runtime::New({.io_threads = 2});
  ASSERT_TRUE(runtime);
  Counter first, second;
  auto a = SignalHandler::Install(**runtime, SIGUSR1, [&] { first.Add(); });
  auto b = SignalHandler::Install(**runtime, SIGUSR1, [&] { second.Add(); });
  ASSERT_TRUE(a && b);
  ::raise(SIGUSR1);
  EXPECT_TRUE(first.WaitFor(1));
  EXPECT_TRUE(second.WaitFor(1));
  // Re-armed after each arrival.
  ::raise(SIGUSR1);
  EXPECT_TRUE(first.WaitFor(2));
  // With one of them gone the signal is still handled by the other.
  { auto gone = std::move(*a); }
  ::raise(SIGUSR1);
  EXPECT_TRUE(second.WaitFor(3));
  EXPECT_EQ(first.count, 2);
}

TEST(SignalHandler, SignalsThatCannotBeHandledAreRefused) {
  auto runtime = Runtime::New({.io_threads = 1});
  ASSERT_TRUE(runtime);
  for (int signal : {0, SIGKILL, SIGSTOP, 4096}) {
    SCOPED_TRACE(signal);
    auto handler = SignalHandler::Install(**runtime, signal, [] {});
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().error_type, "IOError");
    auto ignored = IgnoreSignalUntilExit(signal);
    ASSERT_FALSE(ignored);
    EXPECT_EQ(ignored.error().error_type, "IOError");
  }
}

// In a child process: the handler goes, then its runtime, and the signal
// still finds no default action to end the process with.
TEST(SignalHandlerDeathTest, IgnoredUntilExitOutlivesTheLastHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          auto runtime = Runtime::New({.io_threads = 1});
          if (!runtime) std::_Exit(2);
          Counter calls;
          auto handler = SignalHandler::Install(**runtime, SIGUSR1, [&] { calls.Add(); });
          if (!handler || !IgnoreSignalUntilExit(SIGUSR1)) std::_Exit(3);
          ::raise(SIGUSR1);
          if (!calls.WaitFor(1)) std::_Exit(4);
          { auto gone = std::move(*handler); }
          ::raise(SIGUSR1);
        }
        ::raise(SIGUSR1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// In a child process: once handed over, the signal ends the process with
// 128 + its number after the last words, also when the handler that
// watched it goes and its runtime with it (a handler going never puts the
// default action back).
TEST(SignalHandlerDeathTest, HandedOverTheSignalEndsTheProcessAfterItsLastWords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          auto runtime = Runtime::New({.io_threads = 1});
          if (!runtime) std::_Exit(2);
          auto handler = SignalHandler::Install(**runtime, SIGUSR1, [] { std::_Exit(3); });
          if (!handler) std::_Exit(4);
          auto handed = EndProcessOnSignal({SIGUSR1}, [](int signal) {
            std::fprintf(stderr, "last words for %d\n", signal);
          });
          if (!handed) std::_Exit(5);
          { auto gone = std::move(*handler); }
        }
        ::raise(SIGUSR1);
        // The ending thread ends the process; this thread waits for it.
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(128 + SIGUSR1), "last words for " + std::to_string(SIGUSR1));
}

TEST(SignalHandler, ACallbackMayEndItsOwnHandler) {
  auto runtime = Runtime::New({.io_threads = 1});
  ASSERT_TRUE(runtime);
  Counter calls;
  std::optional<SignalHandler> handler;
  std::mutex mu;
  auto installed = SignalHandler::Install(**runtime, SIGUSR2, [&] {
    std::lock_guard<std::mutex> lock(mu);
    handler.reset();
    calls.Add();
  });
  ASSERT_TRUE(installed);
  {
    std::lock_guard<std::mutex> lock(mu);
    handler.emplace(std::move(*installed));
  }
  // A second handler keeps SIGUSR2 from its default action afterwards.
  Counter keeper;
  auto keep = SignalHandler::Install(**runtime, SIGUSR2, [&] { keeper.Add(); });
  ASSERT_TRUE(keep);
  ::raise(SIGUSR2);
  EXPECT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(keeper.WaitFor(1));
  ::raise(SIGUSR2);
  EXPECT_TRUE(keeper.WaitFor(2));
  EXPECT_EQ(calls.count, 1);
}

}  // namespace
}  // namespace tazu_rpc::runtime
