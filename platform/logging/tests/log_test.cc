#include "logging/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace logging {
namespace {

TEST(Logging, CapturesStructuredEventsAndRestoresPreviousSink) {
  {
    ScopedCapture capture;
    Log(Level::kWarn, "tazu_rpc.server", "connection failed", {{"error", "IOError: reset"}});
    auto events = capture.sink().WithMessage("connection failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kWarn);
    EXPECT_EQ(events[0].target, "tazu_rpc.server");
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_EQ(*events[0].field("error"), "IOError: reset");
    EXPECT_EQ(events[0].field("missing"), nullptr);
  }
  EXPECT_FALSE(Enabled(Level::kError, "x"));  // no sink once the capture ends
}

TEST(Logging, ConcurrentEmittersLoseNothing) {
  ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) Log(Level::kInfo, "t", "tick");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.sink().events().size(), 1000u);
}

// A thread that logs while the process exits (a signal's last words, say)
// still finds the sink: the exit's destructors must not take it away.
TEST(Logging, AThreadLoggingWhileTheProcessExitsFindsTheSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSink(std::make_shared<CapturingSink>());
        static std::atomic<bool> started{false};
        std::thread([] {
          for (;;) {
            Log(Level::kWarn, "t", "last words");
            started.store(true);
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace logging
