#include "corvane_server/runtime/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane_server::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Parker, AnUnparkBeforeTheParkIsKeptForItAndCountsOnce) {
  Parker parker;
  parker.unpark();
  parker.unpark();  // tokens do not add up
  EXPECT_TRUE(parker.park_until(SteadyClock::now() + 10s));
  EXPECT_FALSE(parker.park_until(SteadyClock::now() + 1ms));
}

TEST(Parker, AParkWithAPastDeadlineReturnsFalseAndLeavesNoToken) {
  for (Duration spin : {Duration::zero(), Duration(1h)}) {
    Parker parker(spin);  // a spin never outlasts the deadline
    EXPECT_FALSE(parker.park_until(SteadyClock::now() - 1s));
    parker.unpark();
    EXPECT_TRUE(parker.park_until(SteadyClock::now() - 1s));  // a waiting token wins over the deadline
  }
}

// A thread that parks until a flag is set wakes for every unpark of another
// thread, however the two interleave: unparks that come while it spins, while
// it sleeps and in between.
class ParkerHandOff : public ::testing::TestWithParam<Duration> {};

TEST_P(ParkerHandOff, WakesAThreadParkedOnAnotherForEveryHandOff) {
  constexpr int kRounds = 2000;
  Parker to_worker(GetParam()), to_caller(GetParam());
  std::atomic<int> turn{0};
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load() != 2 * i + 1) to_worker.park();
      turn.store(2 * i + 2);
      to_caller.unpark();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1);
    to_worker.unpark();
    while (turn.load() != 2 * i + 2) ASSERT_TRUE(to_caller.park_until(SteadyClock::now() + 30s));
  }
  worker.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

INSTANTIATE_TEST_SUITE_P(SleepingAndSpinning, ParkerHandOff,
                         ::testing::Values(Duration::zero(), Duration(2us), Duration(100us)));

}  // namespace
}  // namespace corvane_server::runtime
