#include "logging/burst_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace logging {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr char kMessage[] = "store failed";

// The step-by-step life of one burst and the next, the same for a plain
// burst log and for one key of a keyed one.
TEST(BurstLog, ABurstIsOneLineAndTheNextCountsWhatItStoodFor) {
  struct Step {
    nanoseconds after;              // since the step before
    const char* logged_suppressed;  // nullptr: only counted
  };
  const nanoseconds quiet = BurstCounter::kQuiet;
  const Step steps[] = {
      {nanoseconds(0), "0"},              // the first occurrence starts a burst
      {nanoseconds(0), nullptr},          // at the same moment: counted
      {quiet - nanoseconds(1), nullptr},  // the burst's last moment
      {nanoseconds(1), "2"},              // a quiet period after the last line
      {quiet - nanoseconds(1), nullptr},  // measured from that line, not the first
      {quiet, "1"},
      {quiet * 3, "0"},  // after a long silence, nothing was left out
  };

  struct Kind {
    const char* name;
    std::function<std::function<void(std::vector<Field>)>(BurstClock)> make;
  };
  const Kind kinds[] = {
      {"plain",
       [](BurstClock clock) {
         auto log = std::make_shared<BurstLog>(Level::kWarn, "t", kMessage, std::move(clock));
         return [log](std::vector<Field> fields) { log->Record(std::move(fields)); };
       }},
      {"keyed",
       [](BurstClock clock) {
         auto log = std::make_shared<KeyedBurstLog>(Level::kWarn, "t", kMessage, std::move(clock));
         return [log](std::vector<Field> fields) { log->Record("a key", std::move(fields)); };
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ScopedCapture capture;
    steady_clock::time_point now{};
    const auto record = kind.make([&] { return now; });
    size_t lines = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      now += steps[i].after;
      record({{"peer", std::to_string(i)}});
      const auto events = capture.sink().WithMessage(kMessage);
      if (steps[i].logged_suppressed == nullptr) {
        EXPECT_EQ(events.size(), lines);
        continue;
      }
      ASSERT_EQ(events.size(), ++lines);
      const Event& event = events.back();
      EXPECT_EQ(event.level, Level::kWarn);
      EXPECT_EQ(event.target, "t");
      // The logged occurrence's own fields, then the count.
      ASSERT_EQ(event.fields.size(), 2u);
      EXPECT_EQ(event.fields[0].name, "peer");
      EXPECT_EQ(event.fields[0].value, std::to_string(i));
      EXPECT_EQ(event.fields[1].name, "suppressed");
      EXPECT_EQ(event.fields[1].value, steps[i].logged_suppressed);
    }
  }
}

TEST(KeyedBurstLog, EachKeyHasItsBurstUntilThereAreTooManyKeys) {
  ScopedCapture capture;
  steady_clock::time_point now{};
  KeyedBurstLog log(Level::kInfo, "t", kMessage, [&] { return now; });
  const auto lines = [&] { return capture.sink().WithMessage(kMessage).size(); };
  for (size_t key = 0; key < KeyedBurstLog::kMaxKeys; ++key) log.Record(std::to_string(key), {});
  EXPECT_EQ(lines(), KeyedBurstLog::kMaxKeys);
  // Known keys are still in their bursts.
  log.Record("0", {});
  EXPECT_EQ(lines(), KeyedBurstLog::kMaxKeys);
  // Every key past the limit shares one burst.
  log.Record("new", {});
  log.Record("newer", {});
  ASSERT_EQ(lines(), KeyedBurstLog::kMaxKeys + 1);
  now += BurstCounter::kQuiet;
  log.Record("newest", {});
  const auto events = capture.sink().WithMessage(kMessage);
  ASSERT_EQ(events.size(), KeyedBurstLog::kMaxKeys + 2);
  EXPECT_EQ(*events.back().field("suppressed"), "1");
}

// A sink that takes no events below a level it is given.
class LevelSink : public CapturingSink {
 public:
  bool Enabled(Level level, std::string_view) const override { return level >= least.load(); }
  std::atomic<Level> least{Level::kError};
};

TEST(BurstLog, NothingIsEmittedBelowTheSinksLevel) {
  auto sink = std::make_shared<LevelSink>();
  const auto previous = SetSink(sink);
  steady_clock::time_point now{};
  BurstLog plain(Level::kWarn, "t", kMessage, [&] { return now; });
  KeyedBurstLog keyed(Level::kWarn, "t", kMessage, [&] { return now; });
  plain.Record({});
  keyed.Record("k", {});
  EXPECT_TRUE(sink->events().empty());
  sink->least = Level::kWarn;
  now += BurstCounter::kQuiet;
  plain.Record({});
  keyed.Record("k", {});
  EXPECT_EQ(sink->WithMessage(kMessage).size(), 2u);
  SetSink(previous);
}

}  // namespace
}  // namespace logging
