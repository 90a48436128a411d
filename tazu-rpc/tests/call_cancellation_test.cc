// The signal that nobody waits for a call: its actions, and the hook a
// transport sets to watch for its client only once some work waits.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tazu_rpc/server/call_cancellation.h"

namespace tazu_rpc::server {
namespace {

TEST(CallCancellation, TheAwaitedHookRunsOnceAtTheFirstSubscriptionOnItsThreadAndNeverOnATrippedSignal) {
  struct Case {
    const char* name;
    // Subscribed before the hook is set.
    bool subscribed_first;
    bool tripped_first;
    int expected_runs;
  };
  const Case cases[] = {
      {"set, then awaited twice", false, false, 1},
      {"already awaited when set", true, false, 1},
      {"tripped before it is set", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallCancellation signal;
    std::optional<CallCancellation::Subscription> early;
    if (c.subscribed_first) early = signal.on_cancel([] {});
    if (c.tripped_first) signal.cancel();
    int runs = 0;
    std::thread::id ran_on;
    signal.when_awaited([&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
    std::thread subscriber([&] {
      auto first = signal.on_cancel([] {});
      auto second = signal.on_cancel([] {});
    });
    const std::thread::id subscriber_id = subscriber.get_id();
    subscriber.join();
    EXPECT_EQ(runs, c.expected_runs);
    if (runs == 1) {
      EXPECT_EQ(ran_on, c.subscribed_first ? std::this_thread::get_id() : subscriber_id);
    }
  }
  // A hook still waiting when the signal trips goes with it.
  CallCancellation signal;
  int runs = 0;
  signal.when_awaited([&] { ++runs; });
  signal.cancel();
  int acted = 0;
  auto late = signal.on_cancel([&] { ++acted; });
  EXPECT_EQ(acted, 1);
  EXPECT_EQ(runs, 0);
}

// A wait that most often ends at once subscribes without awaiting, and
// awaits only once it has lasted: its action still runs on a trip, and the
// hook runs only when awaited.
TEST(CallCancellation, AnUnawaitedSubscriptionLeavesTheHookUntilTheSignalIsAwaited) {
  CallCancellation signal;
  int runs = 0;
  signal.when_awaited([&] { ++runs; });
  int acted = 0;
  auto quiet = signal.on_cancel_unawaited([&] { ++acted; });
  EXPECT_EQ(runs, 0);
  signal.awaited();
  signal.awaited();
  EXPECT_EQ(runs, 1);
  signal.cancel();
  EXPECT_EQ(acted, 1);

  // Tripped first: the action runs at once and nothing is awaited.
  CallCancellation tripped;
  int tripped_runs = 0;
  tripped.when_awaited([&] { ++tripped_runs; });
  tripped.cancel();
  int tripped_acted = 0;
  auto late = tripped.on_cancel_unawaited([&] { ++tripped_acted; });
  tripped.awaited();
  EXPECT_EQ(tripped_acted, 1);
  EXPECT_EQ(tripped_runs, 0);
}

}  // namespace
}  // namespace tazu_rpc::server
