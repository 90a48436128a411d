// OtelHook: the ready-made dispatch hook that traces every call.
//
// For every dispatched call it opens one span "rpc.call" (target
// "tazu_rpc.otel", level INFO) with OpenTelemetry-style RPC attributes and
// the W3C Trace Context the client sent ("traceparent", "tracestate" in the
// request metadata), keeps it open while the call runs, then records the
// outcome, the elapsed time and the call statistics on it and closes it. It
// also keeps in-memory call counters.
//
// Spans go to a Tracer: the one given to New(), or else the process-wide one
// installed with SetTracer() when the span opens (the executable installs an
// OTLP exporter there). Without a tracer, or when the tracer has INFO
// disabled for the target, spans record nothing; tokens, the in-flight map
// and the counters behave the same either way.
//
// Thread safety: the hook is shared by every dispatching thread. Tokens come
// from one atomic counter; the in-flight map and the per-method counts each
// have their own lock, held for one map operation and never together. Spans
// are opened and closed outside the locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "tazu_rpc/hooks/dispatch_hook.h"
#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::otel {

inline constexpr std::string_view kSpanName = "rpc.call";
inline constexpr std::string_view kTarget = "tazu_rpc.otel";

// A span attribute: declared but not yet recorded (monostate), a text, a
// flag, an unsigned count or a float.
using AttributeValue = std::variant<std::monostate, std::string, bool, uint64_t, double>;
struct Attribute {
  std::string name;
  AttributeValue value;
};

// One open span. record() sets an attribute (declared or new); end() closes
// the span with the current time as its end. Used by one thread at a time.
class Span {
 public:
  virtual ~Span() = default;
  virtual void record(std::string_view name, AttributeValue value) = 0;
  virtual void end() = 0;
};

// Where spans go. start_span may be called from any thread at once.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual bool enabled(logging::Level level, std::string_view target) const = 0;
  // Opens a span with the attributes in the order given.
  virtual std::unique_ptr<Span> start_span(std::string_view name, std::string_view target,
                                           logging::Level level, std::vector<Attribute> attributes) = 0;
};

// Installs `tracer` process-wide (null: spans record nothing) and returns
// the previous one.
std::shared_ptr<Tracer> SetTracer(std::shared_ptr<Tracer> tracer);
std::shared_ptr<Tracer> CurrentTracer();

// Keeps every span in memory; for tests. Its spans refer to it: keep the
// tracer alive while any hook that uses it holds open spans.
class InMemoryTracer final : public Tracer {
 public:
  struct SpanRecord {
    std::string name;
    std::string target;
    logging::Level level = logging::Level::kInfo;
    std::vector<Attribute> attributes;
    bool ended = false;

    // The attribute's value, or null when it was never declared.
    const AttributeValue* attribute(std::string_view name) const;
  };

  explicit InMemoryTracer(logging::Level min_level = logging::Level::kTrace)
      : min_level_(min_level) {}

  bool enabled(logging::Level level, std::string_view target) const override {
    return level >= min_level_;
  }
  std::unique_ptr<Span> start_span(std::string_view name, std::string_view target,
                                   logging::Level level, std::vector<Attribute> attributes) override;

  // Copies of every span opened so far, in opening order.
  std::vector<SpanRecord> spans() const;

 private:
  class RecordingSpan;
  logging::Level min_level_;
  mutable std::mutex mu_;
  std::vector<SpanRecord> spans_;
};

// A monotonic clock; the hook measures calls with it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct OtelHookConfig {
  // Recorded as the span attribute `service`.
  std::string service_name;
  // When false, a failed call records an empty `error_message`.
  bool record_error_messages = false;
};

// In-memory counters of finished calls.
struct OtelMetrics {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> errors{0};
  // Sum of the calls' elapsed nanoseconds (each saturated; the sum wraps).
  std::atomic<uint64_t> total_duration_nanos{0};
  mutable std::mutex calls_by_method_mu;
  std::unordered_map<std::string, uint64_t> calls_by_method;

  uint64_t calls_of(const std::string& method) const;
};

class OtelHook final : public hooks::DispatchHook {
 public:
  // A hook with empty maps, zero counters and the token counter at 1. With
  // no tracer, spans go to the process-wide one; with no clock, the steady
  // clock measures.
  static std::shared_ptr<OtelHook> New(OtelHookConfig config, std::shared_ptr<Tracer> tracer = nullptr,
                                       MonotonicClock clock = nullptr);

  // The trace parent and trace state of `metadata`: the values of the keys
  // equal to "traceparent" and "tracestate" without regard to ASCII case,
  // copied verbatim; of several matching keys the one visited last wins.
  static std::pair<std::optional<std::string>, std::optional<std::string>> extract_w3c_context(
      const MetadataMap& metadata);

  // Spans and counters describe a call, never its parameters.
  bool reads_request_data() const override { return false; }
  uint64_t on_dispatch_start(const hooks::DispatchInfo& info) override;
  // A token that is not in flight (never started, or already ended) still
  // counts the call, with zero elapsed time, and records nothing.
  void on_dispatch_end(uint64_t token, const hooks::DispatchInfo& info, const RpcError* error,
                       const hooks::CallStatistics& statistics) override;

  const OtelMetrics& metrics() const { return *metrics_; }
  // Calls started and not ended yet.
  size_t inflight_count() const;

  OtelHook(OtelHookConfig config, std::shared_ptr<Tracer> tracer, MonotonicClock clock);

 private:
  struct InflightSpan {
    std::unique_ptr<Span> span;  // null when spans are disabled
    std::chrono::steady_clock::time_point started;
  };
  // Tokens are hashed with a per-hook random seed.
  struct SeededHash {
    uint64_t seed = 0;
    size_t operator()(uint64_t token) const;
  };

  std::unique_ptr<Span> OpenSpan(const hooks::DispatchInfo& info);

  std::string service_name_;
  bool record_error_messages_;
  std::shared_ptr<Tracer> tracer_;
  MonotonicClock clock_;
  std::shared_ptr<OtelMetrics> metrics_;
  mutable std::mutex inflight_mu_;
  std::unordered_map<uint64_t, InflightSpan, SeededHash> inflight_;
  std::atomic<uint64_t> next_token_{1};
};

}  // namespace tazu_rpc::otel
