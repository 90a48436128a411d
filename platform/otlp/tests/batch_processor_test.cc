#include "otlp/batch_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace otlp {
namespace {

using namespace std::chrono_literals;

// Time moves only when the test says so. Every wait the processor enters is
// counted, so a test can tell that the processor has looked at the new time
// and gone back to waiting.
class ManualClock final : public ProcessorClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    {
      std::lock_guard guard(mu_);
      waiter_mu_ = lock.mutex();
      waiter_cv_ = &cv;
      ++waits_;
      if (now_ >= deadline) return;
    }
    waits_cv_.notify_all();
    cv.wait(lock);
  }

  void Advance(std::chrono::milliseconds by) {
    std::mutex* mu;
    std::condition_variable* cv;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      mu = waiter_mu_;
      cv = waiter_cv_;
    }
    // Taking the processor's lock before notifying means the wake-up cannot
    // fall between its check of the time and its wait.
    if (mu != nullptr) {
      std::lock_guard lock(*mu);
      cv->notify_all();
    }
  }

  // Blocks until the processor has entered more than `count` waits.
  bool AwaitWaits(uint64_t count) {
    std::unique_lock lock(mu_);
    return waits_cv_.wait_for(lock, 30s, [&] { return waits_ > count; });
  }
  uint64_t waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable waits_cv_;
  TimePoint now_{};
  std::mutex* waiter_mu_ = nullptr;
  std::condition_variable* waiter_cv_ = nullptr;
  uint64_t waits_ = 0;
};

struct ExportLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  std::string fail_with;  // non-empty: every export fails with this text
  bool held = false;      // exports wait here until released
  bool interrupted = false;
  std::vector<std::chrono::milliseconds> timeouts;

  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }

  bool AwaitBatches(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return batches.size() >= count; });
  }
  std::vector<std::vector<std::string>> Snapshot() {
    std::lock_guard lock(mu);
    return batches;
  }
};

class RecordingExporter final : public SpanExporter {
 public:
  explicit RecordingExporter(std::shared_ptr<ExportLog> log) : log_(std::move(log)) {}
  std::expected<void, std::string> Export(std::span<const SpanData> spans,
                                          std::chrono::milliseconds timeout) override {
    std::vector<std::string> names;
    for (const SpanData& span : spans) names.push_back(span.name);
    std::unique_lock lock(log_->mu);
    log_->batches.push_back(std::move(names));
    log_->timeouts.push_back(timeout);
    log_->cv.notify_all();
    log_->cv.wait(lock, [&] { return !log_->held || log_->interrupted; });
    if (log_->interrupted) return std::unexpected("the collector did not answer");
    if (!log_->fail_with.empty()) return std::unexpected(log_->fail_with);
    return {};
  }
  // As a collector that never answers: the held export ends only here.
  void Interrupt() override {
    std::lock_guard lock(log_->mu);
    log_->interrupted = true;
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<ExportLog> log_;
};

SpanData Named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

struct Fixture {
  std::shared_ptr<ExportLog> log = std::make_shared<ExportLog>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<BatchSpanProcessor> processor;

  explicit Fixture(BatchOptions options) {
    auto started = BatchSpanProcessor::Start(std::make_unique<RecordingExporter>(log),
                                             std::move(options), clock);
    EXPECT_TRUE(started.has_value());
    processor = std::move(*started);
    EXPECT_TRUE(clock->AwaitWaits(0));
  }
};

BatchOptions Small() {
  BatchOptions options;
  options.max_queue = 6;
  options.max_batch = 3;
  return options;
}

TEST(BatchProcessorTest, FullBatchLeavesAtOnceWithoutTimePassing) {
  Fixture f(Small());
  for (auto name : {"a", "b", "c", "d"}) f.processor->OnEnd(Named(name));
  ASSERT_TRUE(f.log->AwaitBatches(1));
  EXPECT_EQ(f.log->Snapshot()[0], (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(f.processor->Shutdown().has_value());
  EXPECT_EQ(f.log->Snapshot().size(), 2u);
  EXPECT_EQ(f.log->Snapshot()[1], (std::vector<std::string>{"d"}));
}

TEST(BatchProcessorTest, PartialBatchLeavesOnTheFiveSecondSchedule) {
  Fixture f(BatchOptions{});
  f.processor->OnEnd(Named("only"));
  uint64_t waits = f.clock->waits();
  f.clock->Advance(4999ms);
  ASSERT_TRUE(f.clock->AwaitWaits(waits));
  EXPECT_TRUE(f.log->Snapshot().empty());

  f.clock->Advance(1ms);
  ASSERT_TRUE(f.log->AwaitBatches(1));
  EXPECT_EQ(f.log->Snapshot()[0], (std::vector<std::string>{"only"}));

  // The schedule starts again from the export, and an empty queue sends
  // nothing when it comes round.
  waits = f.clock->waits();
  f.clock->Advance(5000ms);
  ASSERT_TRUE(f.clock->AwaitWaits(waits));
  EXPECT_EQ(f.log->Snapshot().size(), 1u);
}

TEST(BatchProcessorTest, OverflowDropsCountsAndWarnsOnce) {
  logging::ScopedCapture capture;
  Fixture f(Small());
  // The first batch leaves and its export is held, as a slow collector
  // would; meanwhile the queue fills and the rest is dropped, without
  // OnEnd ever waiting.
  f.log->held = true;
  for (auto name : {"a", "b", "c"}) f.processor->OnEnd(Named(name));
  ASSERT_TRUE(f.log->AwaitBatches(1));
  for (int i = 0; i < 10; ++i) f.processor->OnEnd(Named("s" + std::to_string(i)));
  EXPECT_EQ(f.processor->dropped_spans(), 4u);
  const auto warnings =
      capture.sink().WithMessage("trace spans are being dropped: the export queue is full");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);

  f.log->Release();
  ASSERT_TRUE(f.processor->Shutdown().has_value());
  const auto batches = f.log->Snapshot();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], (std::vector<std::string>{"s0", "s1", "s2"}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{"s3", "s4", "s5"}));
}

TEST(BatchProcessorTest, ShutdownSendsEverythingAndReportsTheFirstFailure) {
  logging::ScopedCapture capture;
  Fixture f(Small());
  f.log->fail_with = "the collector at http://c/v1/traces answered HTTP 500";
  for (auto name : {"a", "b"}) f.processor->OnEnd(Named(name));
  auto outcome = f.processor->Shutdown();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the collector at http://c/v1/traces answered HTTP 500");
  EXPECT_EQ(f.log->Snapshot().size(), 1u);
  const auto failures = capture.sink().WithMessage("trace export failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].field("error"), f.log->fail_with);

  // After shutdown nothing is queued or sent.
  f.processor->OnEnd(Named("late"));
  EXPECT_EQ(f.processor->dropped_spans(), 1u);
  EXPECT_TRUE(f.processor->Shutdown().has_value());
}

// A collector that is down fails every export: the operator reads it once,
// and once more when exports get through again.
TEST(BatchProcessorTest, ARunOfFailuresIsLoggedOnceAndItsEndOnce) {
  logging::ScopedCapture capture;
  Fixture f(Small());
  {
    std::lock_guard lock(f.log->mu);
    f.log->fail_with = "sending spans to http://c/v1/traces failed: Couldn't connect to server";
  }
  for (size_t batch = 1; batch <= 3; ++batch) {
    for (auto name : {"a", "b", "c"}) f.processor->OnEnd(Named(name));
    ASSERT_TRUE(f.log->AwaitBatches(batch));
  }
  {
    std::lock_guard lock(f.log->mu);
    f.log->fail_with.clear();
  }
  for (auto name : {"d", "e", "f"}) f.processor->OnEnd(Named(name));
  ASSERT_TRUE(f.log->AwaitBatches(4));
  ASSERT_TRUE(f.processor->Shutdown().has_value());
  const auto failures = capture.sink().WithMessage("trace export failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].field("error"),
            "sending spans to http://c/v1/traces failed: Couldn't connect to server");
  const auto again = capture.sink().WithMessage("trace export works again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(*again[0].field("failed_exports"), "3");
}

// With a deadline, each last export has only what is left of it.
TEST(BatchProcessorTest, ShutdownByADeadlineGivesTheLastExportsWhatIsLeft) {
  Fixture f(Small());
  for (auto name : {"a", "b"}) f.processor->OnEnd(Named(name));
  ASSERT_TRUE(f.processor->Shutdown(f.clock->Now() + 2500ms).has_value());
  std::lock_guard lock(f.log->mu);
  EXPECT_EQ(f.log->timeouts, (std::vector<std::chrono::milliseconds>{2500ms}));
}

// A collector that accepted and never answers holds the export under way;
// at the deadline it is interrupted, the spans behind it are not sent, and
// the shutdown fails with the export's text.
TEST(BatchProcessorTest, ShutdownByADeadlineInterruptsAnExportThatDoesNotEnd) {
  Fixture f(Small());
  f.log->held = true;
  for (auto name : {"a", "b", "c", "d"}) f.processor->OnEnd(Named(name));
  ASSERT_TRUE(f.log->AwaitBatches(1));
  const uint64_t waits = f.clock->waits();
  std::expected<void, std::string> outcome;
  std::thread shutting([&] { outcome = f.processor->Shutdown(f.clock->Now() + 1000ms); });
  // The shutdown waits for the export until the deadline, by the clock.
  ASSERT_TRUE(f.clock->AwaitWaits(waits));
  f.clock->Advance(1000ms);
  shutting.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the collector did not answer");
  EXPECT_EQ(f.log->Snapshot().size(), 1u);
}

TEST(BatchProcessorTest, DroppedWithoutShutdownStopsItsThreadAndExportsNothing) {
  Fixture f(Small());
  f.processor->OnEnd(Named("pending"));
  f.processor.reset();  // joins the thread; would hang if it did not stop
  EXPECT_TRUE(f.log->Snapshot().empty());
}

}  // namespace
}  // namespace otlp
