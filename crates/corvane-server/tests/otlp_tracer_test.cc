// The OTLP tracer behind the RPC tracing hook: what a call's span looks like
// once it reaches the exporter.
#include "corvane_server/telemetry/otlp_tracer.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "otlp/batch_processor.h"

namespace corvane_server::telemetry {
namespace {

namespace otel = tazu_rpc::otel;

struct Exported {
  std::mutex mu;
  std::vector<otlp::SpanData> spans;
};

class CollectingExporter final : public otlp::SpanExporter {
 public:
  explicit CollectingExporter(std::shared_ptr<Exported> out) : out_(std::move(out)) {}
  std::expected<void, std::string> Export(std::span<const otlp::SpanData> spans,
                                          std::chrono::milliseconds) override {
    std::lock_guard lock(out_->mu);
    out_->spans.insert(out_->spans.end(), spans.begin(), spans.end());
    return {};
  }

 private:
  std::shared_ptr<Exported> out_;
};

struct Fixture {
  std::shared_ptr<Exported> exported = std::make_shared<Exported>();
  std::shared_ptr<otlp::TracerProvider> provider;
  std::shared_ptr<otel::Tracer> tracer;

  explicit Fixture(SpanFilter filter = [](logging::Level, std::string_view) { return true; }) {
    auto processor = otlp::BatchSpanProcessor::Start(std::make_unique<CollectingExporter>(exported));
    EXPECT_TRUE(processor.has_value());
    provider = std::make_shared<otlp::TracerProvider>(std::move(*processor));
    tracer = MakeOtlpTracer(provider, std::move(filter));
  }

  // Flushes the processor and returns everything exported.
  std::vector<otlp::SpanData> Flush() {
    EXPECT_TRUE(provider->Shutdown().has_value());
    return exported->spans;
  }
};

std::vector<std::string> Keys(const otlp::SpanData& span) {
  std::vector<std::string> keys;
  for (const auto& kv : span.attributes) keys.push_back(kv.key);
  return keys;
}

TEST(OtlpTracerTest, AttributesKeepTheirOrderUnrecordedOnesAreLeftOutAndCountsClamp) {
  Fixture f;
  auto span = f.tracer->start_span("rpc.call", "tazu_rpc.otel", logging::Level::kInfo,
                                   {{"rpc.method", std::string("execute")},
                                    {"error_message", std::monostate{}},
                                    {"rows", std::monostate{}},
                                    {"success", std::monostate{}}});
  span->record("success", true);
  span->record("rows", std::numeric_limits<uint64_t>::max());
  span->record("elapsed", uint64_t{42});
  span->record("ratio", 0.5);
  span->end();
  span->end();  // a second end sends nothing more

  const auto spans = f.Flush();
  ASSERT_EQ(spans.size(), 1u);
  const otlp::SpanData& data = spans[0];
  EXPECT_EQ(data.name, "rpc.call");
  EXPECT_EQ(data.kind, otlp::SpanKind::kInternal);
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"rpc.method", "rows", "success", "elapsed", "ratio"}));
  EXPECT_EQ(std::get<int64_t>(data.attributes[1].value), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(std::get<bool>(data.attributes[2].value), true);
  EXPECT_EQ(std::get<int64_t>(data.attributes[3].value), 42);
  EXPECT_LE(data.start_unix_nanos, data.end_unix_nanos);
  // Wall-clock time: after 2020 in nanoseconds since the epoch.
  EXPECT_GT(data.start_unix_nanos, 1'577'836'800'000'000'000ULL);
}

TEST(OtlpTracerTest, EveryCallIsANewRootWithFreshIds) {
  Fixture f;
  auto hook = otel::OtelHook::New({"corvane", false}, f.tracer);
  for (int i = 0; i < 2; ++i) {
    tazu_rpc::hooks::DispatchInfo info;
    info.method = "execute";
    info.method_type = "unary";
    info.request_metadata = std::make_shared<const tazu_rpc::MetadataMap>(tazu_rpc::MetadataMap{
        {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
    const uint64_t token = hook->on_dispatch_start(info);
    hook->on_dispatch_end(token, info, nullptr, {});
  }
  const auto spans = f.Flush();
  ASSERT_EQ(spans.size(), 2u);
  const otlp::SpanId no_parent{};
  for (const auto& span : spans) {
    EXPECT_EQ(span.parent_span_id, no_parent);
    EXPECT_NE(span.trace_id, otlp::TraceId{});
    // The client's trace context is kept as it was sent, as an attribute.
    bool has_traceparent = false;
    for (const auto& kv : span.attributes) {
      if (kv.key == "traceparent") {
        has_traceparent = std::get<std::string>(kv.value) ==
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
      }
    }
    EXPECT_TRUE(has_traceparent);
  }
  EXPECT_NE(spans[0].trace_id, spans[1].trace_id);
  EXPECT_NE(spans[0].span_id, spans[1].span_id);
}

TEST(OtlpTracerTest, TheFilterDecidesWhichSpansExist) {
  Fixture f([](logging::Level level, std::string_view target) {
    return target.starts_with("tazu_rpc") && level >= logging::Level::kInfo;
  });
  EXPECT_TRUE(f.tracer->enabled(logging::Level::kInfo, "tazu_rpc.otel"));
  EXPECT_FALSE(f.tracer->enabled(logging::Level::kDebug, "tazu_rpc.otel"));
  EXPECT_FALSE(f.tracer->enabled(logging::Level::kError, "other"));

  auto hook = otel::OtelHook::New({"corvane", false},
                                  MakeOtlpTracer(f.provider, [](auto, auto) { return false; }));
  tazu_rpc::hooks::DispatchInfo info;
  info.method = "execute";
  info.request_metadata = std::make_shared<const tazu_rpc::MetadataMap>();
  hook->on_dispatch_end(hook->on_dispatch_start(info), info, nullptr, {});
  EXPECT_TRUE(f.Flush().empty());
}

}  // namespace
}  // namespace corvane_server::telemetry
