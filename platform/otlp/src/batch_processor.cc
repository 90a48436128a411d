#include "otlp/batch_processor.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace otlp {
namespace {

class SteadyClock final : public ProcessorClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

class Processor final : public BatchSpanProcessor {
 public:
  Processor(std::unique_ptr<SpanExporter> exporter, BatchOptions options,
            std::shared_ptr<ProcessorClock> clock)
      : exporter_(std::move(exporter)), options_(std::move(options)), clock_(std::move(clock)) {
    if (options_.max_batch == 0) options_.max_batch = 1;
    if (options_.max_queue < options_.max_batch) options_.max_queue = options_.max_batch;
    next_due_ = clock_->Now() + options_.schedule;
  }

  // Starting a thread can fail when the process is out of threads.
  std::expected<void, std::string> Begin() {
    try {
      thread_ = std::thread([this] { Run(); });
      // Named by its creator, so the name is in place once Start returns.
      pthread_setname_np(thread_.native_handle(), options_.thread_name.substr(0, 15).c_str());
    } catch (const std::system_error& error) {
      return std::unexpected(std::string("the span export thread could not start: ") + error.what());
    }
    return {};
  }

  ~Processor() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      flush_on_stop_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void OnEnd(SpanData span) override {
    bool first_drop = false;
    bool batch_full = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= options_.max_queue) {
        first_drop = dropped_.fetch_add(1, std::memory_order_relaxed) == 0;
      } else {
        queue_.push_back(std::move(span));
        batch_full = queue_.size() >= options_.max_batch;
      }
    }
    if (batch_full) cv_.notify_all();
    if (first_drop) {
      logging::Log(logging::Level::kWarn, options_.log_target,
                   "trace spans are being dropped: the export queue is full",
                   {{"queue_capacity", std::to_string(options_.max_queue)}});
    }
  }

  std::expected<void, std::string> Shutdown(std::optional<ProcessorClock::TimePoint> deadline) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      stopping_ = true;
      flush_on_stop_ = true;
      flush_deadline_ = deadline;
    }
    cv_.notify_all();
    if (deadline) {
      std::unique_lock lock(mu_);
      while (!finished_ && clock_->Now() < *deadline)
        clock_->WaitUntil(lock, finished_cv_, *deadline);
      if (!finished_) {
        // An export still under way when the time is up (the collector
        // accepted and never answered) is cut short; the spans it carried
        // and those behind it are not sent.
        cut_short_ = true;
        lock.unlock();
        exporter_->Interrupt();
      }
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    if (shutdown_failure_) return std::unexpected(*shutdown_failure_);
    return {};
  }

  uint64_t dropped_spans() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Moves up to one batch out of the queue. Holds mu_.
  std::vector<SpanData> TakeBatch() {
    const size_t n = std::min(queue_.size(), options_.max_batch);
    std::vector<SpanData> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  // Exports outside the lock so OnEnd never waits for the network.
  std::expected<void, std::string> Send(std::unique_lock<std::mutex>& lock, std::vector<SpanData> batch,
                                        std::chrono::milliseconds timeout) {
    lock.unlock();
    auto outcome = exporter_->Export(batch, timeout);
    // A collector that is down fails every export: the first failure is
    // said, the rest counted until one gets through again.
    if (!outcome && failed_exports_++ == 0) {
      logging::Log(logging::Level::kWarn, options_.log_target, "trace export failed",
                   {{"error", outcome.error()}, {"spans", std::to_string(batch.size())}});
    } else if (outcome && failed_exports_ > 0) {
      logging::Log(logging::Level::kInfo, options_.log_target, "trace export works again",
                   {{"failed_exports", std::to_string(std::exchange(failed_exports_, 0))}});
    }
    lock.lock();
    return outcome;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.size() >= options_.max_batch) {
        SendOnSchedule(lock);
        continue;
      }
      const auto now = clock_->Now();
      if (now >= next_due_) {
        next_due_ = now + options_.schedule;
        if (!queue_.empty()) SendOnSchedule(lock);
        continue;
      }
      clock_->WaitUntil(lock, cv_, next_due_);
    }
    if (flush_on_stop_) Flush(lock);
    finished_ = true;
    finished_cv_.notify_all();
  }

  // A batch that was under way when the shutdown came is one of the last
  // exports: its failure is the shutdown's too. Holds mu_.
  void SendOnSchedule(std::unique_lock<std::mutex>& lock) {
    auto outcome = Send(lock, TakeBatch(), options_.export_timeout);
    if (!outcome && stopping_ && flush_on_stop_) Failed(outcome.error());
  }

  // Keeps the first failure of the last exports. Holds mu_.
  void Failed(std::string error) {
    if (!shutdown_failure_) shutdown_failure_ = std::move(error);
  }

  // The last exports, each within what is left before the deadline. Holds
  // mu_.
  void Flush(std::unique_lock<std::mutex>& lock) {
    const auto failed = [&](std::string error) { Failed(std::move(error)); };
    while (!queue_.empty()) {
      std::chrono::milliseconds timeout = options_.export_timeout;
      if (flush_deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*flush_deadline_ - clock_->Now());
        if (cut_short_ || left <= std::chrono::milliseconds::zero()) {
          failed(std::to_string(queue_.size()) +
                 " trace spans were not sent before the shutdown grace ended");
          queue_.clear();
          return;
        }
        timeout = std::min(timeout, left);
      }
      auto outcome = Send(lock, TakeBatch(), timeout);
      if (!outcome) failed(outcome.error());
    }
  }

  std::unique_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  std::shared_ptr<ProcessorClock> clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  ProcessorClock::TimePoint next_due_;
  bool stopping_ = false;
  bool flush_on_stop_ = false;
  std::optional<ProcessorClock::TimePoint> flush_deadline_;
  // The deadline passed with an export under way; what is left is dropped.
  bool cut_short_ = false;
  // The thread has done its last export.
  bool finished_ = false;
  std::condition_variable finished_cv_;
  std::optional<std::string> shutdown_failure_;
  std::atomic<uint64_t> dropped_{0};
  // Failed exports since the last one that got through; the export thread's.
  uint64_t failed_exports_ = 0;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<ProcessorClock> SteadyProcessorClock() { return std::make_shared<SteadyClock>(); }

std::expected<std::unique_ptr<BatchSpanProcessor>, std::string> BatchSpanProcessor::Start(
    std::unique_ptr<SpanExporter> exporter, BatchOptions options, std::shared_ptr<ProcessorClock> clock) {
  if (!clock) clock = SteadyProcessorClock();
  auto processor =
      std::make_unique<Processor>(std::move(exporter), std::move(options), std::move(clock));
  if (auto started = processor->Begin(); !started) return std::unexpected(started.error());
  return processor;
}

}  // namespace otlp
