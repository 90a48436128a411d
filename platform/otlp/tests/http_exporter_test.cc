#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "otlp/span_exporter.h"
#include "otlp/trace_request.h"
#include "stub_collector.h"

namespace otlp {
namespace {

using namespace std::chrono_literals;

SpanSource Source() { return {{{"service.name", std::string("corvane")}}, "corvane"}; }

std::vector<SpanData> OneSpan() {
  SpanData span;
  span.trace_id[0] = 1;
  span.span_id[0] = 2;
  span.name = "rpc.call";
  span.start_unix_nanos = 10;
  span.end_unix_nanos = 20;
  span.attributes = {{"rpc.method", std::string("execute")}};
  return {span};
}

ExporterSettings At(std::string endpoint) {
  ExporterSettings settings;
  settings.endpoint = std::move(endpoint);
  settings.timeout = 10s;
  return settings;
}

TEST(HttpExporterTest, PostsTheProtobufRequestWithConfiguredHeaders) {
  testing::StubCollector stub;
  ASSERT_GT(stub.port(), 0) << "the stub collector did not start";
  ExporterSettings settings = At(stub.url());
  settings.headers = {{"x-api-key", "k1"}};
  auto exporter = MakeHttpExporter(settings, Source());
  const auto spans = OneSpan();
  auto outcome = exporter->Export(spans, 30s);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  ASSERT_TRUE(stub.Body(1).has_value());
  EXPECT_EQ(*stub.Body(1), EncodeTraceRequest(Source(), spans));
  EXPECT_NE(testing::ProtocDecode(*stub.Body(1)).find("string_value: \"execute\""), std::string::npos);
  const std::string metadata = *stub.Metadata(1);
  EXPECT_NE(metadata.find("\"method\": \"POST\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\"path\": \"/v1/traces\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\"content-type\": \"application/x-protobuf\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\"x-api-key\": \"k1\""), std::string::npos) << metadata;
  EXPECT_EQ(metadata.find("content-encoding"), std::string::npos) << metadata;
}

TEST(HttpExporterTest, GzipBodyInflatesToTheSameRequest) {
  testing::StubCollector stub;
  ASSERT_GT(stub.port(), 0);
  ExporterSettings settings = At(stub.url());
  settings.compression = Compression::kGzip;
  const auto spans = OneSpan();
  ASSERT_TRUE(MakeHttpExporter(settings, Source())->Export(spans, 30s).has_value());
  EXPECT_NE(stub.Metadata(1)->find("\"content-encoding\": \"gzip\""), std::string::npos);
  EXPECT_EQ(*stub.Body(1), EncodeTraceRequest(Source(), spans));
}

TEST(HttpExporterTest, FailuresNameTheEndpointButNoCredentials) {
  testing::StubCollector stub;
  ASSERT_GT(stub.port(), 0);
  const std::string plain = stub.url();
  const std::string with_user =
      "http://trace-user:s3cret-pass@127.0.0.1:" + std::to_string(stub.port()) + "/v1/traces";
  struct Case {
    int status;
    std::string endpoint;
    std::string error;
  } cases[] = {
      {500, plain, "the collector at " + plain + " answered HTTP 500"},
      {500, with_user, "the collector at " + plain + " answered HTTP 500"},
      // A redirect is an answer, not a place to follow the spans to.
      {307, plain, "the collector at " + plain + " answered HTTP 307"},
  };
  for (const Case& c : cases) {
    stub.AnswerWith(c.status);
    ExporterSettings settings = At(c.endpoint);
    settings.headers = {{"authorization", "Bearer header-secret"}};
    auto outcome = MakeHttpExporter(settings, Source())->Export(OneSpan(), 30s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
  }
}

TEST(HttpExporterTest, UnreachableOrForeignSchemesFailWithoutLeaking) {
  // A port nobody listens on: bind one and close it again.
  int closed_port = 0;
  {
    testing::StubCollector stub;
    closed_port = stub.port();
  }
  const std::string refused =
      "http://u:s3cret-pass@127.0.0.1:" + std::to_string(closed_port) + "/v1/traces";
  for (const std::string& endpoint : {refused, std::string("file:///etc/passwd")}) {
    auto outcome = MakeHttpExporter(At(endpoint), Source())->Export(OneSpan(), 30s);
    ASSERT_FALSE(outcome.has_value()) << endpoint;
    EXPECT_EQ(outcome.error().find("s3cret"), std::string::npos) << outcome.error();
    EXPECT_EQ(outcome.error().rfind("sending spans to ", 0), 0u) << outcome.error();
  }
}

}  // namespace
}  // namespace otlp
