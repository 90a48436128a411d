// SpanData: one finished span as the trace exporter sends it.
//
// Values are what the OTLP trace format carries: ids as raw bytes, times as
// nanoseconds since the Unix epoch, attributes as key and typed value in the
// order they were recorded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace otlp {

using AttributeValue = std::variant<std::string, bool, int64_t, double>;

struct KeyValue {
  std::string key;
  AttributeValue value;
};

// The span kinds of the trace format, by their wire numbers.
enum class SpanKind : uint32_t {
  kUnspecified = 0,
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5,
};

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  // All zero for a root span.
  SpanId parent_span_id{};
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nanos = 0;
  uint64_t end_unix_nanos = 0;
  std::vector<KeyValue> attributes;
};

// Who produced the spans: the resource's attributes and the name of the
// instrumentation scope they were created under.
struct SpanSource {
  std::vector<KeyValue> resource_attributes;
  std::string scope_name;
};

}  // namespace otlp
