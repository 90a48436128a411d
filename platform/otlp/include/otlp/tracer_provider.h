// TracerProvider: makes spans and hands the finished ones to the batch
// processor.
//
// Every span is a new root with random ids; start and end times come from
// the system clock, as the trace format wants Unix time. The provider owns
// the processor: Shutdown flushes it, and dropping the provider without
// Shutdown stops its thread without exporting.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "otlp/batch_processor.h"
#include "otlp/span_data.h"

namespace otlp {

class TracerProvider {
 public:
  explicit TracerProvider(std::unique_ptr<BatchSpanProcessor> processor)
      : processor_(std::move(processor)) {}

  // A span named `name`, started now, kind internal.
  SpanData StartSpan(std::string name) const;
  // Stamps the end time and queues the span; never waits for the network.
  void EndSpan(SpanData span) const;

  // Flushes the processor, by `deadline` when one is given (steady clock).
  std::expected<void, std::string> Shutdown(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return processor_->Shutdown(deadline);
  }
  uint64_t dropped_spans() const { return processor_->dropped_spans(); }

 private:
  std::unique_ptr<BatchSpanProcessor> processor_;
};

}  // namespace otlp
