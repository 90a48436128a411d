/*
 * Turns each dispatched call into counter updates and, when an enabled tracer exists, one span.
 * on_dispatch_start opens the span and stores it with a start time under a token; on_dispatch_end
 * takes that entry back, updates the metrics and completes the span. The in-flight table and the
 * per-method counts have their own mutexes, while the other counters are atomic. A process-wide
 * tracer serves hooks that were given none, and an in-memory tracer keeps spans for inspection.
 */
#include "tazu_rpc/hooks/otel.h"

#include <limits>
#include <random>

#include "ascii/case.h"

namespace tazu_rpc::otel {
namespace {

std::mutex g_tracer_mu;
std::shared_ptr<Tracer> g_tracer;

uint64_t RandomSeed() {
  // The first draw fills the upper 32 bits and the second the lower 32.
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

// Installs the new tracer and hands back the old one through the swapped parameter. If the caller
// ignores the result, the old tracer is released after the lock is gone, so its destructor may
// call into this API without deadlock.
std::shared_ptr<Tracer> SetTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(g_tracer_mu);
  std::swap(g_tracer, tracer);
  return tracer;
}

// Returns an owning copy, so the tracer stays alive for the caller even if SetTracer replaces it
// meanwhile.
std::shared_ptr<Tracer> CurrentTracer() {
  std::lock_guard lock(g_tracer_mu);
  return g_tracer;
}

// --- InMemoryTracer ---

const AttributeValue* InMemoryTracer::SpanRecord::attribute(std::string_view name) const {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

// Refers to its record by index because a push_back in start_span can move the vector's elements,
// which would break a stored pointer. The tracer is held by reference and must outlive its spans.
class InMemoryTracer::RecordingSpan final : public Span {
 public:
  RecordingSpan(InMemoryTracer& tracer, size_t index) : tracer_(tracer), index_(index) {}
  void record(std::string_view name, AttributeValue value) override {
    std::lock_guard lock(tracer_.mu_);
    SpanRecord& span = tracer_.spans_[index_];
    // An existing name is overwritten in place, so a placeholder given at span start keeps its
    // position and no second entry appears.
    for (Attribute& a : span.attributes) {
      if (a.name == name) {
        a.value = std::move(value);
        return;
      }
    }
    span.attributes.push_back({std::string(name), std::move(value)});
  }
  void end() override {
    std::lock_guard lock(tracer_.mu_);
    tracer_.spans_[index_].ended = true;
  }

 private:
  InMemoryTracer& tracer_;
  size_t index_;
};

std::unique_ptr<Span> InMemoryTracer::start_span(std::string_view name, std::string_view target,
                                                 logging::Level level,
                                                 std::vector<Attribute> attributes) {
  std::lock_guard lock(mu_);
  spans_.push_back({std::string(name), std::string(target), level, std::move(attributes), false});
  // The index is taken under the same lock as the push_back; otherwise another thread's span could
  // become the last element first.
  return std::make_unique<RecordingSpan>(*this, spans_.size() - 1);
}

std::vector<InMemoryTracer::SpanRecord> InMemoryTracer::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

// --- OtelMetrics ---

uint64_t OtelMetrics::calls_of(const std::string& method) const {
  std::lock_guard lock(calls_by_method_mu);
  // Uses find rather than operator[], so asking about an unknown method gives 0 without adding an
  // entry.
  auto it = calls_by_method.find(method);
  return it == calls_by_method.end() ? 0 : it->second;
}

// --- OtelHook ---

size_t OtelHook::SeededHash::operator()(uint64_t token) const {
  // splitmix64 finaliser over the seeded token.
  uint64_t z = token ^ seed;
  // The shifts fold high bits down and the multiplications carry low bits up, so consecutive
  // tokens such as 0, 1 and 2 land far apart. Each step is reversible, so distinct tokens keep
  // distinct 64-bit values.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

// A null tracer is kept as null and means the process-wide one; an empty clock is replaced by the
// steady clock.
OtelHook::OtelHook(OtelHookConfig config, std::shared_ptr<Tracer> tracer, MonotonicClock clock)
    : service_name_(std::move(config.service_name)),
      record_error_messages_(config.record_error_messages),
      tracer_(std::move(tracer)),
      clock_(clock ? std::move(clock)
                   : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      metrics_(std::make_shared<OtelMetrics>()),
      inflight_(16, SeededHash{RandomSeed()}) {}

std::shared_ptr<OtelHook> OtelHook::New(OtelHookConfig config, std::shared_ptr<Tracer> tracer,
                                        MonotonicClock clock) {
  return std::make_shared<OtelHook>(std::move(config), std::move(tracer), std::move(clock));
}

// Names match in any letter case. If several entries match, the last one in iteration order wins;
// a missing header stays nullopt.
std::pair<std::optional<std::string>, std::optional<std::string>> OtelHook::extract_w3c_context(
    const MetadataMap& metadata) {
  std::optional<std::string> parent;
  std::optional<std::string> state;
  for (const auto& [key, value] : metadata) {
    if (ascii::EqualsIgnoringCase(key, "traceparent")) parent = value;
    if (ascii::EqualsIgnoringCase(key, "tracestate")) state = value;
  }
  return {std::move(parent), std::move(state)};
}

std::unique_ptr<Span> OtelHook::OpenSpan(const hooks::DispatchInfo& info) {
  // The global tracer is looked up for each call, so a later SetTracer affects new spans but not
  // those already open.
  std::shared_ptr<Tracer> tracer = tracer_ ? tracer_ : CurrentTracer();
  if (!tracer || !tracer->enabled(logging::Level::kInfo, kTarget)) return nullptr;
  static const MetadataMap kNoMetadata;
  auto [parent, state] =
      extract_w3c_context(info.request_metadata ? *info.request_metadata : kNoMetadata);
  std::vector<Attribute> attributes;
  attributes.reserve(20);
  attributes.push_back({"service", service_name_});
  attributes.push_back({"rpc.system", std::string("tazu_rpc")});
  attributes.push_back({"rpc.service", info.protocol});
  attributes.push_back({"rpc.method", info.method});
  attributes.push_back({"method", info.method});
  attributes.push_back({"method_type", std::string(info.method_type)});
  attributes.push_back({"server_id", info.server_id});
  attributes.push_back({"principal", info.principal});
  attributes.push_back({"auth_domain", info.auth_domain});
  attributes.push_back({"authenticated", info.authenticated});
  attributes.push_back({"traceparent", parent.value_or("")});
  attributes.push_back({"tracestate", state.value_or("")});
  // These eight start without a value and are filled by on_dispatch_end. With the twelve above
  // they make the 20 attributes reserved.
  for (const char* name : {"status", "error_type", "error_message", "duration_ms", "input_batches",
                           "output_batches", "input_rows", "output_rows"}) {
    attributes.push_back({name, std::monostate{}});
  }
  return tracer->start_span(kSpanName, kTarget, logging::Level::kInfo, std::move(attributes));
}

uint64_t OtelHook::on_dispatch_start(const hooks::DispatchInfo& info) {
  const uint64_t token = next_token_.fetch_add(1);
  // Opened before the lock is taken, so tracer code does not run while other calls wait for
  // inflight_mu_.
  std::unique_ptr<Span> span = OpenSpan(info);
  std::unique_ptr<Span> replaced;
  {
    std::lock_guard lock(inflight_mu_);
    InflightSpan& slot = inflight_[token];
    // A slot can already hold a span only if the token counter has wrapped round to a call still
    // in flight. The old span is moved out and ended after the lock is released.
    replaced = std::move(slot.span);
    slot.span = std::move(span);
    slot.started = clock_();
  }
  if (replaced) replaced->end();
  return token;
}

void OtelHook::on_dispatch_end(uint64_t token, const hooks::DispatchInfo& info,
                               const RpcError* error, const hooks::CallStatistics& statistics) {
  // Moving the entry out under the lock leaves the slower work outside it. An unknown or already
  // finished token gives no entry: the call is still counted, with zero duration and no span.
  std::optional<InflightSpan> entry;
  {
    std::lock_guard lock(inflight_mu_);
    if (auto it = inflight_.find(token); it != inflight_.end()) {
      entry = std::move(it->second);
      inflight_.erase(it);
    }
  }
  std::chrono::nanoseconds elapsed{0};
  // A supplied clock may step backwards; without the clamp a negative difference would become a
  // huge unsigned value in the total.
  if (entry) elapsed = std::max(std::chrono::nanoseconds{0}, clock_() - entry->started);
  // A steady-clock difference is at most 2^63 - 1 ns, below the saturation
  // point of the unsigned counter.
  const auto nanos = static_cast<uint64_t>(elapsed.count());

  // Updated before the span check below, so calls without a span are counted too. The counters
  // change one by one, so a concurrent reader may see a call before its error.
  metrics_->calls.fetch_add(1);
  metrics_->total_duration_nanos.fetch_add(nanos);
  if (error) metrics_->errors.fetch_add(1);
  {
    std::lock_guard lock(metrics_->calls_by_method_mu);
    metrics_->calls_by_method[info.method] += 1;
  }
  if (!entry || !entry->span) return;

  Span& span = *entry->span;
  span.record("status", std::string(error ? "error" : "ok"));
  span.record("error_type", error ? error->error_type : std::string());
  // Recorded as an empty string both on success and when error messages are switched off;
  // error_type is still recorded in the second case.
  span.record("error_message", error && record_error_messages_ ? error->message : std::string());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart: 1,500,000,000 ns gives 1 + 0.5 seconds,
  // then 1500.0 ms.
  const double duration_ms = (static_cast<double>(seconds.count()) +
                              static_cast<double>((elapsed - seconds).count()) / 1000000000.0) *
                             1000.0;
  span.record("duration_ms", duration_ms);
  span.record("input_batches", statistics.input_batches);
  span.record("output_batches", statistics.output_batches);
  span.record("input_rows", statistics.input_rows);
  span.record("output_rows", statistics.output_rows);
  span.end();
}

// Counts calls started but not ended, including those without a span, since they are stored for
// their start time.
size_t OtelHook::inflight_count() const {
  std::lock_guard lock(inflight_mu_);
  return inflight_.size();
}

}  // namespace tazu_rpc::otel
