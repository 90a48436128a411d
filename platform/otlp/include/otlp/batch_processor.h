// BatchSpanProcessor: queues finished spans and exports them in batches
// from one background thread.
//
// Spans come from peers' calls, so ending one never waits for the network:
// OnEnd only enqueues. A batch leaves as soon as it is full, and whatever is
// queued leaves on a fixed schedule. When the queue is full the span is
// dropped and counted; the first drop of a run logs one warning, later ones
// only count. A failed delivery is not retried; the first of a run of
// failures is logged at warn ("trace export failed" {error, spans}: the
// exporter's text, which names the collector and holds no credentials),
// the others only counted until a delivery succeeds again ("trace export
// works again" {failed_exports}, info).
//
// Shutdown sends everything still queued, stops the thread and returns the
// first failure of those last exports. Given a deadline, it returns by then
// (give or take the exporter's reaction to Interrupt): each last export
// gets only the time left, one under way at the deadline is interrupted,
// and what could not be sent fails the shutdown, saying how many spans. A processor destroyed without
// Shutdown stops its thread and drops what is queued, so no thread outlives
// it.
//
// Thread safety: OnEnd and dropped_spans may be called from any thread;
// Shutdown from one thread, once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "otlp/span_data.h"
#include "otlp/span_exporter.h"

namespace otlp {

// The processor's sense of time. Tests drive it by hand; the default is the
// steady clock.
class ProcessorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ProcessorClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until it is notified or
  // `deadline` has passed by this clock. May return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

std::shared_ptr<ProcessorClock> SteadyProcessorClock();

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds schedule{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::string thread_name = "corvane-otlp";
  // Target of the processor's own warnings.
  std::string log_target = "corvane_server.telemetry";
};

class BatchSpanProcessor {
 public:
  // Starts the thread. `clock` null: the steady clock.
  static std::expected<std::unique_ptr<BatchSpanProcessor>, std::string> Start(
      std::unique_ptr<SpanExporter> exporter, BatchOptions options = {},
      std::shared_ptr<ProcessorClock> clock = nullptr);

  virtual ~BatchSpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // `deadline` by the processor's clock; none: as long as the exports take.
  virtual std::expected<void, std::string> Shutdown(
      std::optional<ProcessorClock::TimePoint> deadline = std::nullopt) = 0;
  virtual uint64_t dropped_spans() const = 0;
};

}  // namespace otlp
