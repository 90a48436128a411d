#include "otlp/trace_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "command.h"
#include "otlp/protobuf_writer.h"

namespace otlp {
namespace {

using testing::ProtocDecode;
using testing::ProtocDecodeRaw;

SpanData SampleSpan() {
  SpanData span;
  for (uint8_t i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(0xA0 + i);
  for (uint8_t i = 0; i < 8; ++i) span.span_id[i] = static_cast<uint8_t>(i + 1);
  span.name = "rpc.call";
  span.kind = SpanKind::kInternal;
  span.start_unix_nanos = 1'700'000'000'000'000'001ULL;
  span.end_unix_nanos = 1'700'000'000'000'500'000ULL;
  span.attributes = {
      {"rpc.method", std::string("execute")},
      {"success", true},
      {"rows", int64_t{std::numeric_limits<int64_t>::max()}},
      {"negative", int64_t{-2}},
      {"ratio", 0.25},
  };
  return span;
}

SpanSource Source() { return {{{"service.name", std::string("corvane")}}, "corvane"}; }

TEST(TraceRequestTest, DecodesWithProtocIntoEveryAttributeKind) {
  const std::vector<SpanData> spans{SampleSpan()};
  const std::string decoded = ProtocDecode(EncodeTraceRequest(Source(), spans));
  EXPECT_EQ(decoded,
            "resource_spans {\n"
            "  resource {\n"
            "    attributes {\n"
            "      key: \"service.name\"\n"
            "      value {\n"
            "        string_value: \"corvane\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "  scope_spans {\n"
            "    scope {\n"
            "      name: \"corvane\"\n"
            "    }\n"
            "    spans {\n"
            "      trace_id: \"\\240\\241\\242\\243\\244\\245\\246\\247\\250\\251\\252\\253\\254\\255\\256\\257\"\n"
            "      span_id: \"\\001\\002\\003\\004\\005\\006\\007\\010\"\n"
            "      name: \"rpc.call\"\n"
            "      kind: SPAN_KIND_INTERNAL\n"
            "      start_time_unix_nano: 1700000000000000001\n"
            "      end_time_unix_nano: 1700000000000500000\n"
            "      attributes {\n"
            "        key: \"rpc.method\"\n"
            "        value {\n"
            "          string_value: \"execute\"\n"
            "        }\n"
            "      }\n"
            "      attributes {\n"
            "        key: \"success\"\n"
            "        value {\n"
            "          bool_value: true\n"
            "        }\n"
            "      }\n"
            "      attributes {\n"
            "        key: \"rows\"\n"
            "        value {\n"
            "          int_value: 9223372036854775807\n"
            "        }\n"
            "      }\n"
            "      attributes {\n"
            "        key: \"negative\"\n"
            "        value {\n"
            "          int_value: -2\n"
            "        }\n"
            "      }\n"
            "      attributes {\n"
            "        key: \"ratio\"\n"
            "        value {\n"
            "          double_value: 0.25\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(TraceRequestTest, WireTypesAndFieldNumbersMatchTheFormat) {
  // decode_raw knows no schema: it shows what each field number carries,
  // so fixed64 times and the varint kind are checked as the bytes are.
  SpanData span = SampleSpan();
  span.attributes.clear();
  for (uint8_t i = 0; i < 8; ++i) span.parent_span_id[i] = 0x11;
  const std::vector<SpanData> spans{span};
  const std::string raw = ProtocDecodeRaw(EncodeTraceRequest(Source(), spans));
  EXPECT_NE(raw.find("4: \"\\021\\021\\021\\021\\021\\021\\021\\021\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("6: 1\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("7: 0x17979cfe362a0001\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("8: 0x17979cfe3631a120\n"), std::string::npos) << raw;
}

TEST(TraceRequestTest, ManySpansAndLongValuesKeepEveryLengthExact) {
  // Lengths past one, two and three varint bytes exercise the reserved
  // length prefix being closed up at every nesting level.
  std::vector<SpanData> spans;
  for (size_t size : {0u, 127u, 128u, 16383u, 16384u, 70000u}) {
    SpanData span = SampleSpan();
    span.attributes = {{"blob", std::string(size, 'x')}};
    spans.push_back(span);
  }
  const std::string decoded = ProtocDecode(EncodeTraceRequest(Source(), spans));
  size_t spans_seen = 0;
  for (size_t at = decoded.find("    spans {"); at != std::string::npos;
       at = decoded.find("    spans {", at + 1)) {
    ++spans_seen;
  }
  EXPECT_EQ(spans_seen, spans.size());
  EXPECT_NE(decoded.find(std::string(70000, 'x')), std::string::npos);
}

TEST(ProtobufWriterTest, NestedLengthsAreShortestForm) {
  ProtobufWriter w;
  auto outer = w.BeginMessage(1);
  w.Bytes(2, std::string(200, 'a'));
  w.EndMessage(outer);
  const std::string& bytes = w.bytes();
  // tag(1, length-delimited), length 203 as two varint bytes, then the
  // inner field: tag(2), length 200 as two bytes, the payload.
  ASSERT_EQ(bytes.size(), 1u + 2u + 1u + 2u + 200u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0A);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xCB);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 0x12);
}

}  // namespace
}  // namespace otlp
