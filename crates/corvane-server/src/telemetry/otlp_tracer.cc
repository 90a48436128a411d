/*
 * Adapts the RPC library's tracing interface to the OTLP provider. OtlpTracer asks its filter
 * whether a span is wanted and opens each span at the provider; OtlpSpan then gathers attributes
 * until end converts them and hands the finished data back to the provider. Tracer and spans share
 * ownership of the provider, so a span can still end after the tracer is gone.
 */
#include "corvane_server/telemetry/otlp_tracer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace corvane_server::telemetry {
namespace {

namespace otel = tazu_rpc::otel;

struct ToOtlpValue {
  otlp::AttributeValue operator()(const std::string& v) const { return v; }
  otlp::AttributeValue operator()(bool v) const { return v; }
  otlp::AttributeValue operator()(uint64_t v) const {
    // OTLP integers are signed, so larger values are held at the maximum: 2^63 becomes 2^63 - 1
    // instead of turning negative.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(v > kMax ? kMax : v);
  }
  otlp::AttributeValue operator()(double v) const { return v; }
  // std::visit needs an overload for every alternative; end skips attributes without a value
  // before it gets here.
  otlp::AttributeValue operator()(std::monostate) const { return std::string(); }
};

class OtlpSpan final : public otel::Span {
 public:
  OtlpSpan(std::shared_ptr<otlp::TracerProvider> provider, otlp::SpanData data,
           std::vector<otel::Attribute> attributes)
      : provider_(std::move(provider)), data_(std::move(data)), attributes_(std::move(attributes)) {}

  // Overwrites an attribute of the same name in place, so one passed without a value at the start
  // can be filled in later and names recorded here are not doubled.
  void record(std::string_view name, otel::AttributeValue value) override {
    for (otel::Attribute& attribute : attributes_) {
      if (attribute.name == name) {
        attribute.value = std::move(value);
        return;
      }
    }
    attributes_.push_back({std::string(name), std::move(value)});
  }

  void end() override {
    // The first call moves the data and attribute names away, so a second one must do nothing.
    if (ended_) return;
    ended_ = true;
    data_.attributes.reserve(attributes_.size());
    for (otel::Attribute& attribute : attributes_) {
      // An attribute that was never given a value is left out of the export.
      if (std::holds_alternative<std::monostate>(attribute.value)) continue;
      data_.attributes.push_back({std::move(attribute.name), std::visit(ToOtlpValue{}, attribute.value)});
    }
    provider_->EndSpan(std::move(data_));
  }

 private:
  std::shared_ptr<otlp::TracerProvider> provider_;
  otlp::SpanData data_;
  std::vector<otel::Attribute> attributes_;
  bool ended_ = false;
};

class OtlpTracer final : public otel::Tracer {
 public:
  OtlpTracer(std::shared_ptr<otlp::TracerProvider> provider, SpanFilter filter)
      : provider_(std::move(provider)), filter_(std::move(filter)) {}

  bool enabled(logging::Level level, std::string_view target) const override {
    // An empty filter turns tracing off rather than being called, which would throw.
    return filter_ && filter_(level, target);
  }

  // The target and level are not carried into the span; they matter only to enabled.
  std::unique_ptr<otel::Span> start_span(std::string_view name, std::string_view, logging::Level,
                                         std::vector<otel::Attribute> attributes) override {
    return std::make_unique<OtlpSpan>(provider_, provider_->StartSpan(std::string(name)),
                                      std::move(attributes));
  }

 private:
  std::shared_ptr<otlp::TracerProvider> provider_;
  SpanFilter filter_;
};

}  // namespace

std::shared_ptr<tazu_rpc::otel::Tracer> MakeOtlpTracer(std::shared_ptr<otlp::TracerProvider> provider,
                                                       SpanFilter filter) {
  return std::make_shared<OtlpTracer>(std::move(provider), std::move(filter));
}

}  // namespace corvane_server::telemetry
