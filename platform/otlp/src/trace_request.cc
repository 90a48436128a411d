/*
 * Turns a batch of spans and their source into the bytes of one OTLP trace request. The nesting is
 * fixed: one resource entry holds the resource attributes and one scope entry, which holds the
 * scope name and then the spans. Each message opened on the writer is closed in the function that
 * opened it, after its children.
 */
#include "otlp/trace_request.h"

#include <algorithm>
#include <string_view>

#include "otlp/protobuf_writer.h"

namespace otlp {
namespace {

// Field numbers of the public OTLP trace definitions.
namespace request {
constexpr uint32_t kResourceSpans = 1;
}  // namespace request
namespace resource_spans {
constexpr uint32_t kResource = 1;
constexpr uint32_t kScopeSpans = 2;
}  // namespace resource_spans
namespace resource {
constexpr uint32_t kAttributes = 1;
}  // namespace resource
namespace scope_spans {
constexpr uint32_t kScope = 1;
constexpr uint32_t kSpans = 2;
}  // namespace scope_spans
namespace scope {
constexpr uint32_t kName = 1;
}  // namespace scope
namespace span {
constexpr uint32_t kTraceId = 1;
constexpr uint32_t kSpanId = 2;
constexpr uint32_t kParentSpanId = 4;
constexpr uint32_t kName = 5;
constexpr uint32_t kKind = 6;
constexpr uint32_t kStartTimeUnixNano = 7;
constexpr uint32_t kEndTimeUnixNano = 8;
constexpr uint32_t kAttributes = 9;
}  // namespace span
namespace key_value {
constexpr uint32_t kKey = 1;
constexpr uint32_t kValue = 2;
}  // namespace key_value
namespace any_value {
constexpr uint32_t kString = 1;
constexpr uint32_t kBool = 2;
constexpr uint32_t kInt = 3;
constexpr uint32_t kDouble = 4;
}  // namespace any_value

// The view borrows the array's storage, so the id must outlive its use.
template <size_t N>
std::string_view AsBytes(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// std::visit picks the overload by the type the attribute holds, and the field number written
// tells the reader which type follows.
struct ValueWriter {
  ProtobufWriter& w;
  void operator()(const std::string& v) const { w.Bytes(any_value::kString, v); }
  void operator()(bool v) const { w.Bool(any_value::kBool, v); }
  void operator()(int64_t v) const { w.Int64(any_value::kInt, v); }
  void operator()(double v) const { w.Double(any_value::kDouble, v); }
};

// The caller passes the field number because resources and spans carry the same key-value message
// under different numbers, 1 and 9 here.
void WriteAttribute(ProtobufWriter& w, uint32_t field, const KeyValue& attribute) {
  auto kv = w.BeginMessage(field);
  w.Bytes(key_value::kKey, attribute.key);
  // The value is a message of its own inside the pair, so it is closed before the pair is.
  auto value = w.BeginMessage(key_value::kValue);
  std::visit(ValueWriter{w}, attribute.value);
  w.EndMessage(value);
  w.EndMessage(kv);
}

void WriteSpan(ProtobufWriter& w, const SpanData& data) {
  auto mark = w.BeginMessage(scope_spans::kSpans);
  w.Bytes(span::kTraceId, AsBytes(data.trace_id));
  w.Bytes(span::kSpanId, AsBytes(data.span_id));
  // An all-zero parent marks a root span; leaving the field out says so on the wire, where eight
  // zero bytes would be an invalid id.
  if (!AllZero(data.parent_span_id)) w.Bytes(span::kParentSpanId, AsBytes(data.parent_span_id));
  w.Bytes(span::kName, data.name);
  if (data.kind != SpanKind::kUnspecified) {
    // The enumerator's number goes out unchanged, so SpanKind's values must match those of the
    // OTLP definition.
    w.Varint(span::kKind, static_cast<uint32_t>(data.kind));
  }
  w.Fixed64(span::kStartTimeUnixNano, data.start_unix_nanos);
  w.Fixed64(span::kEndTimeUnixNano, data.end_unix_nanos);
  for (const KeyValue& attribute : data.attributes) WriteAttribute(w, span::kAttributes, attribute);
  w.EndMessage(mark);
}

}  // namespace

// An empty batch still yields a request with the resource and scope but no spans.
std::string EncodeTraceRequest(const SpanSource& source, std::span<const SpanData> spans) {
  ProtobufWriter w;
  // A span with a few attributes takes about 200 bytes; reserving up front
  // keeps the batch to one allocation in the common case.
  w.Reserve(256 + spans.size() * 256);
  auto resource_spans_mark = w.BeginMessage(request::kResourceSpans);
  {
    auto resource_mark = w.BeginMessage(resource_spans::kResource);
    for (const KeyValue& attribute : source.resource_attributes) {
      WriteAttribute(w, resource::kAttributes, attribute);
    }
    // Closed before the scope entry opens, which makes the two siblings; left open, the scope
    // entry would land inside the resource.
    w.EndMessage(resource_mark);
  }
  {
    auto scope_spans_mark = w.BeginMessage(resource_spans::kScopeSpans);
    auto scope_mark = w.BeginMessage(scope_spans::kScope);
    w.Bytes(scope::kName, source.scope_name);
    w.EndMessage(scope_mark);
    // Spans go out in the order given, as repeated entries of the still open scope message.
    for (const SpanData& data : spans) WriteSpan(w, data);
    w.EndMessage(scope_spans_mark);
  }
  // Closed last, as its length covers everything written since it was opened.
  w.EndMessage(resource_spans_mark);
  return w.Take();
}

}  // namespace otlp
